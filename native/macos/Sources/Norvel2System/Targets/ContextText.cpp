#include "Norvel2System/Targets/ContextText.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "Norvel2Platform/Text/CharacterBreaks.h"
#include "Norvel2Platform/Text/UTF16.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"
#include "Norvel2Platform/Text/WhitespaceTrimming.h"

namespace norvel2 {
namespace {

std::string utf8Text(const icu::UnicodeString& units) {
    std::string out;
    units.toUTF8String(out);
    return out;
}

bool isNumericCharacter(UChar32 first) { return u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

}  // namespace

std::string boundedContextText(std::string_view text, std::size_t maximum) {
    // Every UTF-8 byte gives at most one UTF-16 unit, so a short valid text needs no walk.
    if (text.size() <= maximum && isWellFormedUTF8(text)) return std::string(text);
    // Valid UTF-8 is cut in place, scalar by scalar: a pair that would not fit whole is left
    // out, which is the same as cutting at the bound and dropping a trailing high surrogate.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::size_t units = 0;
    int32_t index = 0;
    bool wellFormed = length == static_cast<int32_t>(text.size());
    while (wellFormed && index < length) {
        const int32_t start = index;
        UChar32 scalar = 0;
        U8_NEXT(bytes, index, length, scalar);
        if (scalar < 0) {
            wellFormed = false;
            break;
        }
        units += static_cast<std::size_t>(U16_LENGTH(scalar));
        if (units > maximum) return std::string(text.substr(0, static_cast<std::size_t>(start)));
    }
    if (wellFormed) return std::string(text);

    // Ill-formed bytes become U+FFFD first, then the units are cut.
    icu::UnicodeString converted = toUTF16(text);
    int32_t keep = static_cast<int32_t>(std::min<std::size_t>(maximum, static_cast<std::size_t>(converted.length())));
    if (keep > 0 && U16_IS_LEAD(converted.charAt(keep - 1))) --keep;
    converted.truncate(keep);
    return utf8Text(converted);
}

std::size_t utf16Length(std::string_view text) { return static_cast<std::size_t>(toUTF16(text).length()); }

std::optional<std::string> contextTreeName(std::string_view title) {
    std::string trimmed = trimWhitespaceAndNewlines(title);
    icu::UnicodeString units = toUTF16(trimmed);
    icu::BreakIterator* characters = characterBreaks(units);
    if (!characters) return std::nullopt;
    int32_t count = 0;
    bool allNumeric = true;
    for (int32_t start = characters->first(), end = characters->next(); end != icu::BreakIterator::DONE;
         start = end, end = characters->next()) {
        ++count;
        if (allNumeric && !isNumericCharacter(units.char32At(start))) allNumeric = false;
    }
    if (count < 2 || allNumeric) return std::nullopt;
    return boundedContextText(trimmed, contextTextMaximumUnits);
}

std::optional<std::string> joinedContextTreeNames(std::vector<std::string> names) {
    if (names.empty()) return std::nullopt;
    // Byte order of valid UTF-8 is the order of its Unicode scalars.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += '\n';
        joined += name;
    }
    return boundedContextText(joined, contextTextMaximumUnits);
}

}  // namespace norvel2
