#pragma once

// Numbers on the helpers' command lines and in the contract's decimal-string fields.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvel2 {

// A signed 32-bit decimal: an optional sign, then digits only (no white space), within range.
std::optional<int32_t> parseSignedDecimal32(std::string_view text);

// A process id given on a command line: a signed 32-bit decimal of at least 2, so it can
// never name a process group, every process or the init process.
std::optional<pid_t> parseProcessID(std::string_view text);

// An unsigned 64-bit decimal: digits only, within range.
std::optional<uint64_t> parseUnsignedDecimal64(std::string_view text);

}  // namespace norvel2
