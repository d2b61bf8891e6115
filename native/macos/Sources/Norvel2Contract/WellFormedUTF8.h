#pragma once

#include <string_view>

namespace norvel2 {

// True when the bytes are well-formed UTF-8 in the Unicode sense: no overlong forms,
// no surrogate code points, nothing above U+10FFFF, no stray or truncated sequences.
bool isWellFormedUTF8(std::string_view bytes) noexcept;

}  // namespace norvel2
