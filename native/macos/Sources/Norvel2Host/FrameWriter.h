#pragma once

// The one way a helper writes messages, shared by both helpers. A message becomes its frame on
// the caller's thread; the frame then waits in a bounded queue that a thread of its own (made
// with the writer) writes out in order, so no caller waits on a main process that reads slowly
// or not at all. The writer only writes: a frame that cannot be built, a failed write, and more
// unread than `maximumUnreadBytes` (no live main process leaves that much: it is gone) are told
// to `failed` with the helper's failure line and ExitStatus::internalFailure, and the helper's one end does the
// rest.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Norvel2Contract/MessageType.h"
#include "Norvel2Contract/Schema.h"
#include "Norvel2Host/ExitStatus.h"
#include "Norvel2Host/OutputQueue.h"
#include "Norvel2Platform/Dispatch/Clock.h"

namespace norvel2 {

class FrameWriter {
public:
    // About 25 minutes of capture blocks, far beyond what a live main process leaves unread.
    static constexpr std::size_t defaultMaximumUnreadBytes = std::size_t{64} << 20;

    // Told of every failure, on the failing thread (the queue's own for a failed write), holding
    // nothing of the writer's: the helper's end.
    using Failed = std::function<void(int status, std::string_view line)>;

    // `output` is borrowed (a private duplicate of fd 1 in the helpers) and never closed.
    // `failureLine` is the helper's own ("FRAME_WRITE_FAILED", "TYPED_FRAME_WRITE_FAILED").
    // Throws when the queue's thread cannot be made.
    FrameWriter(int output, std::string helperInstanceID, std::string failureLine, Failed failed,
                std::shared_ptr<Clock> clock = systemClock(),
                std::size_t maximumUnreadBytes = defaultMaximumUnreadBytes);

    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    const std::string& helperInstanceID() const noexcept { return helperInstanceID_; }

    // Queues one message; any thread may call, and it never waits on the reader. A message that
    // cannot be built (it breaks the schema, or a number in the record is not finite) fails like
    // a failed write.
    void send(MessageType type, Schema payload, const std::optional<std::string>& requestID = std::nullopt) noexcept;

    // Like send, but a message that cannot be built is not written and false comes back, so
    // the caller can answer with an error instead. A lost reader is still told.
    bool sendIfValid(MessageType type, const Schema& payload,
                     const std::optional<std::string>& requestID = std::nullopt) noexcept;

    // The helper is ending: every later message is dropped unwritten, from any thread.
    void close() noexcept;
    bool closed() const noexcept { return closed_.load(); }

    // Runs `end` (which ends the process) once the frames queued so far have gone out or have
    // waited `patience` of running time without a byte going out, and then the diagnostic lines
    // likewise (their own patience), while the queue's thread can start no new frame.
    void endHoldingOutput(std::chrono::nanoseconds patience, const std::function<void()>& end) noexcept;

private:
    // The frame for one message; nothing when it cannot be built.
    std::optional<std::string> frameFor(MessageType type, Schema payload,
                                        const std::optional<std::string>& requestID) const noexcept;
    void queue(std::string frame) noexcept;
    void fail() noexcept;

    std::string helperInstanceID_;
    // Shared with the queue's thread, which tells of a failed write on its own.
    std::shared_ptr<const std::pair<std::string, Failed>> failure_;
    std::atomic<bool> closed_{false};
    OutputQueue queue_;
};

}  // namespace norvel2
