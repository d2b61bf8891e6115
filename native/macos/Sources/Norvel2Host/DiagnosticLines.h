#pragma once

// Standard error for diagnostic lines, through a queue that never holds the writer up. A main
// process that reads the frames but not standard error keeps a fully working helper: past the
// bound later lines are dropped and counted, and once there is room again one line,
// "DIAGNOSTIC_LINES_DROPPED:<count>", stands in their place. A full standard error is not a lost
// main process. Each line is one write(2). The queue's thread comes with the first line (most
// runs write none); while none can be made, once it has failed, or when there is no memory for a
// line's place in it, a line goes out directly only when standard error takes it at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Norvel2Host/OutputQueue.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Dispatch/Clock.h"

namespace norvel2 {

class DiagnosticLines final : public DiagnosticLineRoute {
public:
    // Far more than a reader that reads at all leaves unread; lines are short.
    static constexpr std::size_t defaultMaximumBytes = std::size_t{1} << 20;

    // `dropNotice` is the line (with its line feed) that stands in for `count` dropped lines.
    explicit DiagnosticLines(int output, std::size_t maximumBytes = defaultMaximumBytes,
                             std::shared_ptr<Clock> clock = systemClock(),
                             std::function<std::string(uint64_t count)> dropNotice = droppedNotice);

    void write(std::string_view line) noexcept override;
    void drainAtEnd() noexcept override;
    // Waits until the lines taken so far have been written, or until `patience` of running time
    // has passed without a byte going out.
    void drain(std::chrono::nanoseconds patience) noexcept;

    static std::string droppedNotice(uint64_t count);

private:
    int output_;
    OutputQueue queue_;
};

// Every diagnostic line of the process goes through one DiagnosticLines on standard error from
// now on. Part of a helper's start.
void queueDiagnosticLines();

// For a helper that ends before its end exists (a refused command line, a refused start): the
// lines written so far get the output's end patience to go out; returns `status`.
int afterDiagnosticLines(int status);

}  // namespace norvel2
