#pragma once

#include <chrono>
#include <exception>
#include <span>
#include <string>
#include <string_view>

namespace norvel2 {

// Where diagnostic lines go once a helper has set up its output: a queue that never holds the
// caller up, whatever the reader of standard error does.
class DiagnosticLineRoute {
public:
    virtual ~DiagnosticLineRoute() = default;
    // Takes one line (without its line feed); never blocks.
    virtual void write(std::string_view line) noexcept = 0;
    // Waits until the lines taken so far have been written, or until the route's patience for an
    // end (running time without a byte going out) has passed.
    virtual void drainAtEnd() noexcept = 0;
};

// From now on every diagnostic line of the process goes through `route`, which must live as long
// as the process. Set once, before the threads that write lines exist.
void routeDiagnosticLines(DiagnosticLineRoute& route) noexcept;

// Before the process ends: waits until the lines written so far have gone out, or until the
// route's patience has passed without a byte going out; at once when lines are written directly.
void drainDiagnosticLines() noexcept;

// Writes one diagnostic line: through the route once one is set, else to standard error with a
// single write, only when standard error takes it at once (writeLineIfTakenAtOnce). Either way
// lines from different threads never interleave, and no writer waits on a reader. A trailing
// line feed is added.
void writeDiagnosticLine(std::string_view line) noexcept;

// `line` and its line feed in one write to `descriptor`, made only when it takes bytes now;
// otherwise nothing is written. For a line with no queue to wait in (none yet, or no memory for
// its place in one): a full standard error drops it rather than hold its writer. Needs no memory.
void writeLineIfTakenAtOnce(int descriptor, std::string_view line) noexcept;

// `text` made fit to stand in a diagnostic line: broken UTF-8 repaired and control characters
// made spaces, so it stays one line.
std::string diagnosticLineText(std::string_view text);

// "UNCAUGHT_ERROR:<where>:<what the error says>" in `buffer`, the one form of that line: one line
// of well-formed UTF-8 (control characters become spaces, ill-formed parts U+FFFD), cut at a
// whole character when the buffer is shorter. Made without memory of its own, since the failure
// may be that there is none. No error at all (std::terminate called by itself) says "terminate";
// an error that is no std::exception, "unknown error".
std::string_view uncaughtErrorLine(std::span<char> buffer, std::string_view where,
                                   const std::exception_ptr& error) noexcept;

// For a catch block that must go on (a queue's item, a run loop's handler): writes
// uncaughtErrorLine as one line, so no error vanishes unseen.
void reportCaughtError(std::string_view where, std::exception_ptr error) noexcept;

}  // namespace norvel2
