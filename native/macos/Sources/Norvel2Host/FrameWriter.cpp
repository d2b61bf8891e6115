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
      ending_(std::make_shared<Ending>()),
      queue_({.output = output,
              .maximumBytes = maximumUnreadBytes,
              .threadName = "Norvel2.output",
              .overflow = OutputQueue::Overflow::lost,
              .dropNotice = {},
              // On the queue's thread, which may outlive the writer: the queue is broken, so only
              // the lines are left to go out before the end.
              .failed = [ending = ending_] {
                  ending->fail([](const std::function<void()>& end) {
                      drainDiagnosticLines(endPatience);
                      end();
                  });
              }}) {
    ending_->failureLine = std::move(failureLine);
    ending_->hooks = withDefaults(std::move(hooks));
}

void FrameWriter::handFailuresTo(std::function<void(std::string_view line, int status)> failed) {
    ending_->handed = std::move(failed);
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
        ending_->fail(holdingOutput());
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
    if (queue_.push(std::move(frame)) == OutputQueue::Pushed::lost) ending_->fail(holdingOutput());
}

void FrameWriter::close() noexcept { ending_->closed.store(true); }

void FrameWriter::endHoldingOutput(std::chrono::nanoseconds patience, const std::function<void()>& end) noexcept {
    queue_.drain(patience);
    drainDiagnosticLines(patience);
    queue_.holding(end);
}

void FrameWriter::exitProcess(int status, std::optional<std::string_view> line) noexcept {
    ending_->end(status, line, holdingOutput());
}

FrameWriter::Ending::HoldingOutput FrameWriter::holdingOutput() noexcept {
    return [this](const std::function<void()>& end) { endHoldingOutput(endPatience, end); };
}

void FrameWriter::Ending::fail(const HoldingOutput& holdingOutput) noexcept {
    if (handed) {
        handed(failureLine, failureStatus);
        return;
    }
    end(failureStatus, failureLine, holdingOutput);
}

void FrameWriter::Ending::end(int status, std::optional<std::string_view> line,
                              const HoldingOutput& holdingOutput) noexcept {
    {
        std::unique_lock lock(mutex);
        if (ending) {
            // Whoever came first ends the process; this thread must not go on past it.
            ended.wait(lock, [&] { return !ending; });
            return;
        }
        ending = true;
    }
    closed.store(true);
    if (line) hooks.diagnostic(*line);
    holdingOutput([&] { hooks.exit(status); });
    // Only an exit hook that returns (tests) comes here: the writer takes messages again, so
    // each failure is seen.
    {
        std::lock_guard lock(mutex);
        ending = false;
        closed.store(false);
    }
    ended.notify_all();
}

}  // namespace norvel2
