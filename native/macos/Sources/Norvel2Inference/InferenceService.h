#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Contract/MessageSink.h"
#include "Norvel2Contract/MessageType.h"
#include "Norvel2Contract/ValueSet.h"
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineKind.h"
#include "Norvel2Engine/EngineResult.h"
#include "Norvel2Host/CommonRequests.h"
#include "Norvel2Host/ExitPath.h"
#include "Norvel2Host/FrameWriter.h"
#include "Norvel2Host/ParentWatch.h"
#include "Norvel2Inference/InferenceErrors.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/ClockAnchor.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"

namespace norvel2 {

class EngineRegistry;
class SystemLanguageModel;

// The "TranscriptionResult" payload. A confidence that is not finite is left out and one
// outside 0 to 1 is clamped, so an odd engine value cannot make the frame unwritable.
Schema transcriptionPayload(const std::string& sessionID, const EngineResult& result, std::size_t samples,
                            uint64_t startedNS, uint64_t nowNS);

// The engine a "LoadModel" request names.
EngineKind engineKind(contract::InferenceEngine engine);

// The inference helper: its process-wide state, the dispatch of its requests, the work queue
// "Norvel2.inference" for engine jobs, text tasks beside it, the clock anchor, the heartbeat
// and the parent watch. Lock order: stateLock_ before the lock of the frame writer's queue (a
// reply may be sent with the state held). The frames' descriptor, clock, timer queue, engine
// registry, language model and liveness test can be handed in, so a test drives the service on
// a manual clock without a process of its own.
class InferenceService final : public MessageSink, public std::enable_shared_from_this<InferenceService> {
public:
    struct Options {
        std::filesystem::path directory;
        pid_t mainProcessID = 0;
        int output = 1;                                      // where frames go
        std::optional<std::string> instanceID;               // none: a fresh random UUID
        std::shared_ptr<EngineRegistry> registry;            // none: one for the profile folder
        std::shared_ptr<SystemLanguageModel> languageModel;  // none: the installed model
        std::shared_ptr<Clock> clock;                        // none: the system clock
        TaskQueue* timerQueue = nullptr;                     // none: the end's own thread; must outlive the service
        std::function<bool(pid_t)> processIsAlive;           // none: the signal-0 test
        // The helper's one end; the service adds its unload to it and hands it its writer.
        std::shared_ptr<ExitPath> exitPath;
    };

    static std::shared_ptr<InferenceService> make(Options options);
    ~InferenceService();

    const std::string& instanceID() const { return writer_->helperInstanceID(); }

    // Starts the one-second timer, which watches the main process from the timer queue (the
    // end's own thread unless one is handed in), and sends "hello"; then makes the work queue's
    // thread, so a request needs none (one that cannot be made is noted, and the work queue makes
    // it on first use).
    void start();

    // Reads frames from `input` until the stream ends or breaks, then ends the helper
    // (ExitStatus::orderly, invalidInput when the stream broke, internalFailure with no memory): its end cancels
    // everything and unloads the engines behind the queued work.
    [[noreturn]] void run(int input);

    void handle(const ContractMessage& message);
    void cancelAll();

    // Writes one message; every reply of the helper, the shared requests' included, goes
    // through it. Any thread may call.
    void send(MessageType type, Schema payload, const std::optional<std::string>& requestID) override;

private:
    explicit InferenceService(Options options);

    // The "Error" for `kind`, as the one table says.
    void fail(InferenceErrorKind kind, const std::optional<std::string>& requestID);
    // A result the contract cannot carry (an over-long text, too many warnings) fails its own
    // request with `otherwise`, instead of ending the helper with the queue behind it.
    void sendResult(MessageType type, const Schema& payload, const std::optional<std::string>& requestID,
                    InferenceErrorKind otherwise);

    void applyClock(const ClockAnchor& anchor);
    void tick();
    void mainProcessGone();
    void loadModel(const ContractMessage& message);
    void unloadModel(const ContractMessage& message);
    void prepareVocabulary(const ContractMessage& message);
    void transcribe(const ContractMessage& message);
    void runTranscription(const std::string& sessionID, const std::shared_ptr<Cancellation>& cancellation,
                          const ContractMessage& request);
    void cancelTranscription(const ContractMessage& message);
    void processText(const ContractMessage& message);
    void runTextJob(const std::string& sessionID, const std::shared_ptr<Cancellation>& task,
                    const ContractMessage& request);
    void cancelTextProcessing(const ContractMessage& message);
    void shutdown(const ContractMessage& message);

    // Unloads on the work queue (behind everything queued) and waits for it.
    void unloadEngines();
    // The service's step of every end but a failed write: cancel, unload, and the "Shutdown"
    // acknowledgement when that request began the end.
    void release();

    const std::filesystem::path directory_;
    const pid_t mainProcessID_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<ExitPath> exitPath_;
    TaskQueue& timerQueue_;
    std::unique_ptr<FrameWriter> writer_;
    std::function<bool(pid_t)> processIsAlive_;
    std::mutex stateLock_;
    SerialQueue work_;
    std::shared_ptr<EngineRegistry> registry_;
    std::shared_ptr<SystemLanguageModel> languageModel_;
    std::map<std::string, std::shared_ptr<Cancellation>> sessions_;
    std::map<std::string, std::shared_ptr<Cancellation>> textTasks_;
    std::optional<ClockAnchor> anchor_;
    bool closing_ = false;
    // Set when "Shutdown" began the end: its acknowledgement follows the unload.
    std::optional<std::optional<std::string>> shutdownRequest_;
    std::unique_ptr<CommonRequests> commonRequests_;
    std::unique_ptr<ParentWatch> watch_;
};

}  // namespace norvel2
