#include "Norvel2Host/DiagnosticLines.h"

#include <unistd.h>

#include <chrono>

namespace norvel2 {

DiagnosticLines::DiagnosticLines(int output, std::size_t maximumBytes, std::shared_ptr<Clock> clock,
                                 std::function<std::string(uint64_t count)> dropNotice)
    : output_(output),
      queue_({.output = output,
              .maximumBytes = maximumBytes,
              .threadName = "Norvel2.stderr",
              .overflow = OutputQueue::Overflow::dropCounted,
              .dropNotice = std::move(dropNotice),
              .failed = {},
              .clock = std::move(clock),
              .threadAtStart = false}) {}

void DiagnosticLines::write(std::string_view line) noexcept {
    try {
        std::string text;
        text.reserve(line.size() + 1);
        text.append(line);
        text.push_back('\n');
        if (queue_.push(std::move(text)) == OutputQueue::Pushed::noThread) writeLineIfTakenAtOnce(output_, line);
    } catch (...) {
        // No memory for the line's place in the queue (the line may say why): it goes out
        // directly, as a line with no queue does.
        writeLineIfTakenAtOnce(output_, line);
    }
}

void DiagnosticLines::drain(std::chrono::nanoseconds patience) noexcept { queue_.drain(patience); }

void DiagnosticLines::drainAtEnd() noexcept { drain(OutputQueue::endPatience); }

std::string DiagnosticLines::droppedNotice(uint64_t count) {
    return "DIAGNOSTIC_LINES_DROPPED:" + std::to_string(count) + "\n";
}

void queueDiagnosticLines() {
    // Lives as long as the process: any thread may write a line until the very end.
    static auto* lines = new DiagnosticLines(STDERR_FILENO);
    routeDiagnosticLines(*lines);
}

int afterDiagnosticLines(int status) {
    drainDiagnosticLines();
    return status;
}

}  // namespace norvel2
