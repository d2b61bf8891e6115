#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvel2 {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), as the contract carries
// audio samples and screenshots.
std::string base64Encoded(std::span<const uint8_t> bytes);
std::string base64Encoded(std::string_view bytes);

// Characters the encoding of `byteCount` bytes takes.
constexpr std::size_t base64EncodedLength(std::size_t byteCount) { return (byteCount + 2) / 3 * 4; }

// The bytes of a canonical encoding as base64Encoded writes it; none for anything else
// (other characters, missing or misplaced padding, set bits after the last byte).
std::optional<std::string> base64Decoded(std::string_view text);

}  // namespace norvel2
