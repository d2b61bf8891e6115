#pragma once

#include <exception>
#include <string_view>

namespace norvel2 {

// Writes one diagnostic line to standard error with a single write(2), so lines from
// different threads never interleave. A trailing line feed is added.
void writeDiagnosticLine(std::string_view line) noexcept;

// For a catch block that must go on (a queue's item, a run loop's handler): writes
// "UNCAUGHT_ERROR:<where>:<what the error says>" as one line, so no error vanishes unseen.
// Control characters in the message become spaces, keeping the line one line.
void reportCaughtError(std::string_view where, std::exception_ptr error) noexcept;

}  // namespace norvel2
