#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvel2 {

// Text rules of the post-paste verification. Texts are UTF-8; ill-formed input is read with
// replacement characters, so no field content can make these fail.
namespace FieldText {

// One of the 25 scalars that count as whitespace when a field is compared with dictated text.
bool isWhitespace(char32_t scalar);

// Every run of whitespace becomes one U+0020; leading and trailing runs too (no trimming).
std::string collapsed(std::string_view text);

// The first `count` user-perceived characters (grapheme clusters).
std::string prefix(std::string_view text, size_t count);

// Whether `text` holds `wanted` as a run of whole characters, where canonically equivalent
// characters count as equal ("e" + U+0301 matches "é"; "e" alone does not match inside "é").
// An empty `wanted` is contained in every text.
bool contains(std::string_view text, std::string_view wanted);

}  // namespace FieldText

}  // namespace norvel2
