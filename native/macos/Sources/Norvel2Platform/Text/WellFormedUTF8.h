#pragma once

// UTF-8 at the boundaries: frames must be well-formed UTF-8 in the Unicode sense (no overlong
// forms, no surrogate code points, nothing above U+10FFFF, no stray or truncated sequences),
// and text from other applications and libraries is made so before it reaches a frame. One
// decoder serves both, with runs of ASCII (nearly all of a frame) skipped eight bytes at a time,
// and readers that need the scalars themselves.

#include <cstddef>
#include <string>
#include <string_view>

namespace norvel2 {

// True when the bytes are well-formed UTF-8.
bool isWellFormedUTF8(std::string_view bytes) noexcept;

// The bytes with every ill-formed part replaced by U+FFFD, one per maximal ill-formed subpart
// as browsers and ICU count them. Well-formed input comes back unchanged.
std::string repairUTF8(std::string_view bytes);

// One scalar of UTF-8 text: a well-formed sequence, or a maximal ill-formed subpart, which
// reads as U+FFFD.
struct UTF8Scalar {
    char32_t value;
    std::size_t length;  // in bytes, at least 1
    bool wellFormed;
};

// A scalar of two to four bytes, or an ill-formed part, at byte `at` of `bytes`.
UTF8Scalar utf8NonASCIIScalarAt(std::string_view bytes, std::size_t at) noexcept;

// The scalar that starts at byte `at` (before the end) of `bytes`. ASCII, most of any text, is
// read inline.
inline UTF8Scalar utf8ScalarAt(std::string_view bytes, std::size_t at) noexcept {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) return {lead, 1, true};
    return utf8NonASCIIScalarAt(bytes, at);
}

}  // namespace norvel2
