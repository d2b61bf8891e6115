#pragma once

// The one way a helper writes messages, shared by both helpers. A message becomes its frame on
// the caller's thread; the frame then waits in a bounded queue that a thread of its own writes
// out in order, so no caller waits on a main process that reads slowly or not at all. Any
// failure ends the helper: its failure line goes to standard error and the process exits with
// status 70. A frame that cannot be built, a failed write, and more unread than
// `maximumUnreadBytes` (no live main process leaves that much: it is gone) all count as one. A
// helper with an exit path of its own hands the failure to it instead (`handFailuresTo`).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Norvel2Contract/MessageType.h"
#include "Norvel2Contract/Schema.h"
#include "Norvel2Host/OutputQueue.h"

namespace norvel2 {

class FrameWriter {
public:
    static constexpr int failureStatus = 70;
    // About 25 minutes of capture blocks, far beyond what a live main process leaves unread.
    static constexpr std::size_t defaultMaximumUnreadBytes = std::size_t{64} << 20;
    // What an end waits, in running time, for the frames and lines already queued while not a
    // byte goes out: a reader that reads, however slowly, gets them all; one that has stopped
    // holds the end up no longer.
    static constexpr std::chrono::nanoseconds endPatience = std::chrono::seconds(1);

    // Seams for tests; the defaults write a diagnostic line and _exit.
    struct Hooks {
        std::function<void(std::string_view line)> diagnostic;
        std::function<void(int status)> exit;
    };

    // `output` is borrowed (a private duplicate of fd 1 in the helpers) and never closed.
    // `failureLine` is the helper's own ("FRAME_WRITE_FAILED", "TYPED_FRAME_WRITE_FAILED").
    FrameWriter(int output, std::string helperInstanceID, std::string failureLine, Hooks hooks = {},
                std::size_t maximumUnreadBytes = defaultMaximumUnreadBytes);

    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    const std::string& helperInstanceID() const noexcept { return helperInstanceID_; }

    // From now on a failure goes to `failed` (failure line, status 70) in place of the end
    // below, called on the failing thread holding nothing, so the helper's exit path can wait
    // for other threads. When it returns, the message is dropped. Set before the first message.
    void handFailuresTo(std::function<void(std::string_view line, int status)> failed);

    // Queues one message; any thread may call, and it never waits on the reader. A message that
    // cannot be built (it breaks the schema, or a number in the record is not finite) fails like
    // a failed write: this does not return after a failure unless the exit hook does.
    void send(MessageType type, Schema payload, const std::optional<std::string>& requestID = std::nullopt) noexcept;

    // Like send, but a message that cannot be built is not written and false comes back, so
    // the caller can answer with an error instead. A lost reader still ends the helper.
    bool sendIfValid(MessageType type, const Schema& payload,
                     const std::optional<std::string>& requestID = std::nullopt) noexcept;

    // The helper is ending: every later message is dropped unwritten, from any thread.
    void close() noexcept;
    bool closed() const noexcept { return ending_->closed.load(); }

    // Runs `end` (which ends the process) once the frames and diagnostic lines queued so far
    // have gone out, or each has waited `patience` of running time without a byte going out,
    // while the queue's thread can start no new frame.
    void endHoldingOutput(std::chrono::nanoseconds patience, const std::function<void()>& end) noexcept;

    // Ends the process with `status`, after `line` on standard error: closes the output and ends
    // as endHoldingOutput does, within endPatience. The first call ends; later ones wait for it.
    // An exit hook that returns (tests) leaves the writer taking messages again.
    void exitProcess(int status, std::optional<std::string_view> line = std::nullopt) noexcept;

private:
    // The one end of a helper without an exit path of its own, and who hears of a failure;
    // shared with the queue's thread, which may meet a failure on its own and must end the same
    // way, even after the writer has gone.
    struct Ending {
        using HoldingOutput = std::function<void(const std::function<void()>& end)>;

        std::string failureLine;
        Hooks hooks;
        std::function<void(std::string_view line, int status)> handed;
        std::atomic<bool> closed{false};
        std::mutex mutex;
        std::condition_variable ended;
        bool ending = false;

        // A failure: to the exit path it was handed to, else the end with status 70.
        void fail(const HoldingOutput& holdingOutput) noexcept;
        // Closes, writes `line`, and runs the exit hook through `holdingOutput`; the first caller
        // ends, later ones wait for it.
        void end(int status, std::optional<std::string_view> line, const HoldingOutput& holdingOutput) noexcept;
    };

    // The frame for one message; nothing when it cannot be built.
    std::optional<std::string> frameFor(MessageType type, Schema payload,
                                        const std::optional<std::string>& requestID) const noexcept;
    void queue(std::string frame) noexcept;
    Ending::HoldingOutput holdingOutput() noexcept;

    std::string helperInstanceID_;
    std::shared_ptr<Ending> ending_;
    OutputQueue queue_;
};

}  // namespace norvel2
