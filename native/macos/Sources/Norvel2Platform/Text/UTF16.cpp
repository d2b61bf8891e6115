/*
 * Hands the UTF-8 bytes to ICU's fromUTF8, with their length narrowed to int32_t.
 */
#include "Norvel2Platform/Text/UTF16.h"

#include <cstdint>

namespace norvel2 {

icu::UnicodeString toUTF16(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

}  // namespace norvel2
