#pragma once

// The one way a helper writes messages. Building a frame runs on the caller's thread
// without a lock; only the write of the finished frame is serialised by the output lock,
// so frames from different threads never interleave. Any failure ends the helper: its
// failure line goes to standard error and the process exits with status 70 while the
// output lock is held, so nothing follows the failure line on the output. A helper with an
// exit path of its own hands the failure to it instead (`handFailuresTo`).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Norvel2Contract/MessageType.h"
#include "Norvel2Contract/Schema.h"

namespace norvel2 {

class FrameWriter {
public:
    static constexpr int failureStatus = 70;

    // The schema check applied to the envelope and again to the re-encoded message.
    using ValueCheck = void (*)(const nlohmann::json& value);

    // Seams for tests; the defaults write a diagnostic line and _exit.
    struct Hooks {
        std::function<void(std::string_view line)> diagnostic;
        std::function<void(int status)> exit;
    };

    // `output` is borrowed (a private duplicate of fd 1 in the helpers) and never closed.
    // `failureLine` is the helper's own ("FRAME_WRITE_FAILED", "TYPED_FRAME_WRITE_FAILED").
    FrameWriter(int output, std::string helperInstanceID, std::string failureLine, Hooks hooks = {});

    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    const std::string& helperInstanceID() const noexcept { return helperInstanceID_; }

    // From now on a failure goes to `failed` (failure line, status 70) in place of the hooks,
    // called on the failing thread after the output lock has been released, so the helper's
    // exit path can wait for other threads without holding it. When it returns, the message
    // is dropped. Set before the first message.
    void handFailuresTo(std::function<void(std::string_view line, int status)> failed);

    // From now on finished frames wait in a queue that a thread of the writer's own writes out
    // in order, so no caller waits on a main process that reads slowly or not at all. When more
    // than `maximumQueuedBytes` would wait unwritten, the reader counts as lost: that message
    // fails as a failed write does. Set after handFailuresTo, before the first message.
    void writeThroughQueue(std::size_t maximumQueuedBytes);

    // Writes one message; any thread may call. A message that cannot be built (it breaks the
    // schema, or a number in the record is not finite) fails like a failed write: this does
    // not return after a failure unless the exit hook does.
    void send(MessageType type, const Schema& payload,
              const std::optional<std::string>& requestID = std::nullopt) noexcept;

    // Like send, but a message that cannot be built is not written and false comes back, so
    // the caller can answer with an error instead. A failed write still ends the helper.
    bool sendIfValid(MessageType type, const Schema& payload,
                     const std::optional<std::string>& requestID = std::nullopt) noexcept;

    // Writes `line` to standard error and exits with `status` while holding the output lock,
    // for the helper's other fatal exits.
    void terminate(std::string_view line, int status) noexcept;

    // Exits with `status` while holding the output lock, so no frame is cut short.
    void exitProcess(int status) noexcept;

    // The helper is ending: every later message is dropped unwritten, from any thread, without
    // waiting for the output lock.
    void close() noexcept;
    bool closed() const noexcept { return closed_.load(); }

    // Runs `end` (which ends the process) while holding the output lock, so no frame is cut
    // short; a writer stuck on a full pipe holds it up for `patience` at most. With the queue,
    // frames queued before the end go out first, within the same patience.
    void endHoldingOutput(std::chrono::nanoseconds patience, const std::function<void()>& end) noexcept;

    // The frame for one message, line feed included: builds the envelope, checks and decodes
    // it as a ContractMessage, encodes that message again and checks the result. So the frame
    // carries exactly what the typed records hold. Throws on any failure.
    static std::string makeFrame(std::string_view helperInstanceID, std::string_view wireName, nlohmann::json payload,
                                 std::optional<std::string_view> requestID, ValueCheck check = nullptr);

    ~FrameWriter();

private:
    struct Queue;

    // The frame for one message; nothing when it cannot be built.
    std::optional<std::string> frameFor(MessageType type, const Schema& payload,
                                        const std::optional<std::string>& requestID) const noexcept;
    void write(std::string_view frame);
    static void writeFrame(int output, std::string_view frame);
    static void writeFromQueue(Queue& queue, int output, const std::function<void()>& fail);
    void failWrite() noexcept;
    void writeOrExit(std::string_view frame) noexcept;
    void fail() noexcept;

    int output_;
    std::string helperInstanceID_;
    std::string failureLine_;
    Hooks hooks_;
    std::function<void(std::string_view line, int status)> failed_;
    std::mutex outputLock_;
    std::atomic<bool> closed_{false};
    std::shared_ptr<Queue> queue_;
};

}  // namespace norvel2
