#include "Norvel2Host/FrameWriter.h"

#include <unistd.h>

#include <utility>

#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Contract/FrameEncoding.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"

namespace norvel2 {

namespace {

FrameWriter::Hooks withDefaults(FrameWriter::Hooks hooks) {
    if (!hooks.diagnostic) hooks.diagnostic = [](std::string_view line) { writeDiagnosticLine(line); };
    if (!hooks.exit) hooks.exit = [](int status) { ::_exit(status); };
    return hooks;
}

}  // namespace

FrameWriter::FrameWriter(int output, std::string helperInstanceID, std::string failureLine, Hooks hooks,
                         std::size_t maximumUnreadBytes)
    : helperInstanceID_(std::move(helperInstanceID)),
      failure_(std::make_shared<Failure>(Failure{std::move(failureLine), withDefaults(std::move(hooks)), {}})),
      queue_({.output = output,
              .maximumBytes = maximumUnreadBytes,
              .threadName = "Norvel2.output",
              .overflow = OutputQueue::Overflow::lost,
              .dropNotice = {},
              // On the queue's thread, which may outlive the writer: it keeps what it needs.
              .failed = [failure = failure_] {
                  if (failure->handed) {
                      failure->handed(failure->line, failureStatus);
                      return;
                  }
                  failure->hooks.diagnostic(failure->line);
                  drainDiagnosticLines(endPatience);
                  failure->hooks.exit(failureStatus);
              }}) {}

void FrameWriter::handFailuresTo(std::function<void(std::string_view line, int status)> failed) {
    failure_->handed = std::move(failed);
}

std::optional<std::string> FrameWriter::frameFor(MessageType type, Schema payload,
                                                 const std::optional<std::string>& requestID) const noexcept {
    try {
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
    if (failure_->handed) {
        failure_->handed(failure_->line, failureStatus);
        return;
    }
    exitProcess(failureStatus, failure_->line);
}

void FrameWriter::close() noexcept { closed_.store(true); }

void FrameWriter::endHoldingOutput(std::chrono::nanoseconds patience, const std::function<void()>& end) noexcept {
    queue_.drain(patience);
    drainDiagnosticLines(patience);
    queue_.holding(end);
}

void FrameWriter::exitProcess(int status, std::optional<std::string_view> line) noexcept {
    {
        std::unique_lock lock(endMutex_);
        if (ending_) {
            // Whoever came first ends the process; this thread must not go on past it.
            ended_.wait(lock, [&] { return !ending_; });
            return;
        }
        ending_ = true;
    }
    close();
    if (line) failure_->hooks.diagnostic(*line);
    endHoldingOutput(endPatience, [&] { failure_->hooks.exit(status); });
    // Only an exit hook that returns (tests) comes here: the writer takes messages again, so
    // each failure is seen.
    {
        std::lock_guard lock(endMutex_);
        ending_ = false;
        closed_.store(false);
    }
    ended_.notify_all();
}

}  // namespace norvel2
