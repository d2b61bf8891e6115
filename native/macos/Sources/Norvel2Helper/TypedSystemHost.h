#pragma once

// The system helper's host: the one object that lives for the whole process. It says
// "hello", sends the once-a-second state report, reads standard input on a reader thread of
// its own (pastes are admitted or refused there at once), hands every other accepted message
// to the main thread's run loop, owns the one function that writes messages and shuts
// everything down in a fixed order.
//
// Threads: `start`, `handle`, `beat` and `shutdown` run on the main loop's thread; `send`, `fail` and
// `permissions` on any; `readFrames` on the reader thread "Norvel2.input". The request maps, busy flags,
// `closing_` and the microphone report state are touched only on the main thread.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Helper/BrowserAccessRequests.h"
#include "Norvel2Helper/ContextRequests.h"
#include "Norvel2Helper/SystemErrors.h"
#include "Norvel2Helper/SystemPorts.h"
#include "Norvel2Helper/VolumeRequests.h"
#include "Norvel2Host/CommonRequests.h"
#include "Norvel2Host/ExitPath.h"
#include "Norvel2Host/FrameWriter.h"
#include "Norvel2Host/ParentWatch.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/RunLoop.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"
#include "Norvel2System/Capture/MicrophoneSituation.h"
#include "Norvel2System/Targets/TargetRegistry.h"

namespace norvel2 {

class TypedSystemHost final : public SystemMessageSink, public std::enable_shared_from_this<TypedSystemHost> {
public:
    struct Options {
        pid_t owner = 0;
        std::optional<pid_t> permittedTargetPID;
        int output = 1;                             // where frames go
        std::optional<std::string> instanceID;      // none: a fresh random UUID
        RunLoop* mainLoop = nullptr;                // none: the process's main loop; must outlive the host
        TaskQueue* backgroundQueue = nullptr;       // none: the global queue (context reads)
        std::shared_ptr<Clock> clock;               // none: the system clock
        std::function<bool(pid_t)> processIsAlive;  // none: the signal-0 test
        // The helper's one end, on the same main loop: every end goes through it. The host hands
        // it its writer, the seal and the give-back of the clipboard.
        std::shared_ptr<ExitPath> exitPath;
        SystemPorts ports = unavailableSystemPorts();
        TargetPlatform targets;  // no applications: no target registry, captures stay unavailable
        ContextRequests::Readers contextReaders;
        VolumeRequests::Volume volume;
        BrowserAccessRequests::Browsers browsers;
    };

    static std::shared_ptr<TypedSystemHost> make(Options options);
    ~TypedSystemHost() override;

    const std::string& instance() const { return writer_->helperInstanceID(); }

    // Main thread, once: the reader thread (made first, so an end of input is always seen;
    // throws when it cannot be made), the paste service, "hello", the hotkey tap, the heartbeat
    // timer, and reading from `input`.
    void start(int input);

    // Write one message; when it cannot be built or written the helper ends through its exit
    // path (ExitStatus::internalFailure). The system pieces report through `send` and `fail`, the one sink the
    // host gives them.
    void send(MessageType type, Schema payload, const std::optional<std::string>& requestID) override;
    void fail(SystemErrorKind error, const std::optional<std::string>& requestID) override;

    // {"accessibility", "microphone", "screenCapture"} as they are now.
    PermissionsClass permissionStates() const;
    Schema permissions() const;

    void beat();
    void readFrames(int input);
    void handle(const ContractMessage& message);
    // Stops everything in order; a step that fails is noted and the rest still run.
    void shutdown() noexcept;

private:
    explicit TypedSystemHost(Options options);

    void startHotkeyTap();
    void ownerGone();
    void readerStep(const ContractMessage& message);
    void postToMain(std::function<void(TypedSystemHost&)> work);
    HostCapture& capture();
    void reportMicrophone();

    // The one switch over the message types, and the requests the host answers itself.
    void dispatch(const ContractMessage& message);
    void shutdownRequested(const ContractMessage& message);
    void updateHotkeyConfig(const ContractMessage& message);
    void updateDictationState(const ContractMessage& message);
    void checkStaleKeys(const ContractMessage& message);
    void pasteText(const ContractMessage& message);
    void cancelPaste(const ContractMessage& message);
    void copyText(const ContractMessage& message);
    void releaseTarget(const ContractMessage& message);
    void prepareCapture(const ContractMessage& message);
    void startCapture(const ContractMessage& message);
    void stopCapture(const ContractMessage& message);
    void cancelCapture(const ContractMessage& message);
    void captureKeepAlive(const ContractMessage& message);
    void getPermissions(const ContractMessage& message);
    void requestPermissions(const ContractMessage& message);
    void getSystemHotkeys(const ContractMessage& message);
    void getKeyNames(const ContractMessage& message);

    const pid_t owner_;
    const std::optional<pid_t> permittedTargetPID_;
    RunLoop& mainLoop_;
    std::shared_ptr<ExitPath> exitPath_;
    std::shared_ptr<Clock> clock_;  // before the writer, which counts its patience on it
    std::unique_ptr<FrameWriter> writer_;
    TaskQueue& backgroundQueue_;
    SerialQueue reader_{"Norvel2.input"};
    std::function<bool(pid_t)> processIsAlive_;
    SystemPorts ports_;
    MicrophoneSituation::Processes processes_;  // who records besides the main process
    std::shared_ptr<TargetRegistry> registry_;

    std::shared_ptr<HostPasteService> paste_;
    std::shared_ptr<HostHotkeyTap> tap_;
    std::shared_ptr<HostCapture> capture_;
    std::unique_ptr<ParentWatch> heartbeat_;
    std::unique_ptr<CommonRequests> commonRequests_;
    std::shared_ptr<ContextRequests> context_;
    std::shared_ptr<VolumeRequests> volume_;
    std::shared_ptr<BrowserAccessRequests> browsers_;
    bool closing_ = false;
    std::optional<std::vector<std::string>> microphoneUsers_;
    bool microphoneUnavailable_ = false;
};

}  // namespace norvel2
