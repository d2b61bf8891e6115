#pragma once

// ICU works on UTF-16; our texts are UTF-8. One conversion for every user, so they all read
// ill-formed input the same way.

#include <unicode/unistr.h>

#include <string_view>

namespace norvel2 {

// The text in UTF-16; each maximal ill-formed part of the UTF-8 reads as one U+FFFD.
icu::UnicodeString toUTF16(std::string_view utf8);

}  // namespace norvel2
