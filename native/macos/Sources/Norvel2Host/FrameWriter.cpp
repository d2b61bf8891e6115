/*
 * Turns each message into its frame on the caller's thread and pushes it to an OutputQueue whose
 * own thread writes it out. A frame that cannot be built and a push that comes back lost both go
 * to fail, which reports ExitStatus::internalFailure with the helper's line through the shared
 * failure pair. close only sets a flag. send and queue check it, so messages are dropped once the
 * end begins. endHoldingOutput drains the queued frames, then the diagnostic lines, and runs the
 * end while the queue is held.
 */
#include "Norvel2Host/FrameWriter.h"

#include <utility>

#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Contract/FrameEncoding.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"

namespace norvel2 {

FrameWriter::FrameWriter(int output, std::string helperInstanceID, std::string failureLine, Failed failed,
                         std::shared_ptr<Clock> clock, std::size_t maximumUnreadBytes)
    : helperInstanceID_(std::move(helperInstanceID)),
      failure_(std::make_shared<const std::pair<std::string, Failed>>(std::move(failureLine), std::move(failed))),
      queue_({.output = output,
              .maximumBytes = maximumUnreadBytes,
              .threadName = "Norvel2.output",
              .overflow = OutputQueue::Overflow::lost,
              .dropNotice = {},
              // On the queue's thread, which may outlive the writer.
              .failed = [failure = failure_] { failure->second(ExitStatus::internalFailure, failure->first); },
              .clock = std::move(clock)}) {}

std::optional<std::string> FrameWriter::frameFor(MessageType type, Schema payload,
                                                 const std::optional<std::string>& requestID) const noexcept {
    try {
        // Any exception from encoding, including one from allocation, becomes nullopt here, so the
        // callers can stay noexcept.
        return encodeFrame(ContractMessage{.helperInstanceID = helperInstanceID_,
                                           .messageType = type,
                                           .payload = std::move(payload),
                                           .protocolVersion = 1,
                                           .requestID = requestID});
    } catch (...) {
        return std::nullopt;
    }
}

void FrameWriter::send(MessageType type, Schema payload, const std::optional<std::string>& requestID) noexcept {
    // Checked before building, so a closed writer skips the encoding as well as the write.
    if (closed()) return;
    auto frame = frameFor(type, std::move(payload), requestID);
    if (!frame) {
        fail();
        return;
    }
    queue(std::move(*frame));
}

bool FrameWriter::sendIfValid(MessageType type, const Schema& payload,
                              const std::optional<std::string>& requestID) noexcept {
    // A message dropped because the writer is closed still counts as valid, so the caller does not
    // answer with an error.
    if (closed()) return true;
    auto frame = frameFor(type, payload, requestID);
    if (!frame) return false;
    queue(std::move(*frame));
    return true;
}

void FrameWriter::queue(std::string frame) noexcept {
    // Checked again: an end that began meanwhile lets nothing new out.
    if (closed()) return;
    if (queue_.push(std::move(frame)) == OutputQueue::Pushed::lost) fail();
}

void FrameWriter::fail() noexcept {
    // A throw from the Failed callback is caught and reported under "output" rather than escaping
    // this noexcept function.
    try {
        failure_->second(ExitStatus::internalFailure, failure_->first);
    } catch (...) {
        reportCaughtError("output", std::current_exception());
    }
}

void FrameWriter::close() noexcept { closed_.store(true); }

void FrameWriter::endHoldingOutput(std::chrono::nanoseconds patience, const std::function<void()>& end) noexcept {
    queue_.drain(patience);
    drainDiagnosticLines();
    queue_.holding(end);
}

}  // namespace norvel2
