#pragma once

#include <string>
#include <string_view>

namespace norvel2 {

// True for white space and line breaks: the Unicode space separators, U+0009-U+000D, U+0085,
// U+2028 and U+2029.
bool isWhitespaceOrNewline(char32_t scalar);

// The UTF-8 text without white space and line breaks at either end. Bytes that are not valid
// UTF-8 count as text and are kept.
std::string trimWhitespaceAndNewlines(std::string_view text);

}  // namespace norvel2
