/*
 * Walks the UTF-8 with ICU's U8_NEXT, which advances past each sequence, and keeps only the
 * well-formed scalars.
 */
#include "Norvel2Platform/Text/UnicodeScalars.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace norvel2 {

std::vector<UChar32> unicodeScalars(std::string_view text) {
    std::vector<UChar32> out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT gives a negative value for an ill-formed sequence, so that sequence is dropped.
        if (c >= 0) out.push_back(c);
    }
    return out;
}

}  // namespace norvel2
