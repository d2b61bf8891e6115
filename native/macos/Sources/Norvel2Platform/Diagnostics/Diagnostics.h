#pragma once

#include <string_view>

namespace norvel2 {

// Writes one diagnostic line to standard error with a single write(2), so lines from
// different threads never interleave. A trailing line feed is added.
void writeDiagnosticLine(std::string_view line) noexcept;

}  // namespace norvel2
