#pragma once

// UTF-8 at the boundaries: frames must be well-formed UTF-8 in the Unicode sense (no overlong
// forms, no surrogate code points, nothing above U+10FFFF, no stray or truncated sequences),
// and text from other applications and libraries is made so before it reaches a frame. One
// decoder serves both, with runs of ASCII (nearly all of a frame) skipped eight bytes at a time.

#include <string>
#include <string_view>

namespace norvel2 {

// True when the bytes are well-formed UTF-8.
bool isWellFormedUTF8(std::string_view bytes) noexcept;

// The bytes with every ill-formed part replaced by U+FFFD, one per maximal ill-formed subpart
// as browsers and ICU count them. Well-formed input comes back unchanged.
std::string repairUTF8(std::string_view bytes);

}  // namespace norvel2
