/*
 * Text rules for checking a pasted field. Whitespace is classified and collapsed over UTF-8
 * scalars, and prefixes are cut by grapheme clusters from an ICU character break iterator.
 * `contains` decomposes both texts to NFD and searches their UTF-16 units with
 * Boyer–Moore–Horspool. It accepts a hit only if both ends fall on character starts recorded from
 * the field's break iterator. Missing ICU services throw `runtime_error`.
 */
#include "Norvel2System/Paste/FieldText.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "Norvel2Platform/Text/CharacterBreaks.h"
#include "Norvel2Platform/Text/UTF16.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"

namespace norvel2::FieldText {

namespace {

// The character breaks of `text`; a check cannot be made without them.
icu::BreakIterator& breaksIn(const icu::UnicodeString& text) {
    icu::BreakIterator* breaks = characterBreaks(text);
    // A null iterator becomes an exception, so callers never work without character boundaries.
    if (!breaks) throw std::runtime_error("no character break iterator");
    return *breaks;
}

// The text in canonical decomposition, with the offsets (in UTF-16 units) where its
// characters begin; the last entry is the end. Decomposition keeps character boundaries, so
// they are found on the decomposed text directly.
struct Characters {
    icu::UnicodeString units;
    std::vector<int32_t> starts;
};

Characters decomposedCharacters(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("no canonical decomposition");
    Characters out;
    nfd->normalize(toUTF16(text), out.units, status);
    if (U_FAILURE(status)) throw std::runtime_error("canonical decomposition failed");
    icu::BreakIterator& breaks = breaksIn(out.units);
    // `first()` yields 0 and the last `next()` before DONE yields the length. This means `starts`
    // holds both ends, and a match ending at the text's end passes the end check. Empty text gives
    // `starts` = {0}.
    for (int32_t at = breaks.first(); at != icu::BreakIterator::DONE; at = breaks.next()) out.starts.push_back(at);
    return out;
}

}  // namespace

bool isWhitespace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0xFEFF:
            return true;
        default:
            // The 14 listed values plus the 11 in 0x2000–0x200A make 25.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string collapsed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inRun = false;
    // Example: "a \t b" gives "a b", since only the first scalar of a run is written. "  x" gives
    // " x".
    for (std::size_t at = 0; at < text.size();) {
        const UTF8Scalar scalar = utf8ScalarAt(text, at);
        if (isWhitespace(scalar.value)) {
            if (!inRun) out.push_back(' ');
            inRun = true;
        } else {
            inRun = false;
            // A scalar marked ill-formed is written as the fixed replacement bytes, and the scan
            // still moves on by its reported length.
            out.append(scalar.wellFormed ? text.substr(at, scalar.length) : "\xEF\xBF\xBD");
        }
        at += scalar.length;
    }
    return out;
}

std::string prefix(std::string_view text, size_t count) {
    const icu::UnicodeString source = toUTF16(text);
    icu::BreakIterator& breaks = breaksIn(source);
    int32_t end = breaks.first();
    // A `count` of 0 returns "". A `count` past the last character stops at DONE and returns the
    // whole text. Example: "e"+U+0301+"x" with `count` 1 gives "e"+U+0301, because the mark stays
    // with its base.
    for (size_t taken = 0; taken < count; ++taken) {
        const int32_t next = breaks.next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    std::string out;
    // The break offsets are UTF-16 units, so the cut is taken from the UTF-16 copy and converted
    // back. The text is not normalized here.
    source.tempSubStringBetween(0, end).toUTF8String(out);
    return out;
}

bool contains(std::string_view text, std::string_view wanted) {
    if (wanted.empty()) return true;
    const Characters hay = decomposedCharacters(text);
    const Characters needle = decomposedCharacters(wanted);
    const int32_t needleLength = needle.units.length();
    if (needleLength > hay.units.length()) return false;
    const char16_t* begin = hay.units.getBuffer();
    const char16_t* end = begin + hay.units.length();
    const char16_t* pattern = needle.units.getBuffer();
    const std::boyer_moore_horspool_searcher searcher(pattern, pattern + needleLength);
    // A match counts only when it starts and ends on character boundaries of the field text.
    for (const char16_t* from = begin;;) {
        const char16_t* at = std::search(from, end, searcher);
        if (at == end) return false;
        const auto offset = static_cast<int32_t>(at - begin);
        // `starts` is ascending, because the iterator yields increasing offsets, which lets
        // `binary_search` work on it. Example: a field "é" decomposes to "e"+U+0301 with `starts`
        // {0,2`}`. Wanted "e" matches at 0 but ends at 1, which is not a start, so it is rejected.
        const bool startsOnBoundary = std::binary_search(hay.starts.begin(), hay.starts.end(), offset);
        const bool endsOnBoundary = std::binary_search(hay.starts.begin(), hay.starts.end(), offset + needleLength);
        if (startsOnBoundary && endsOnBoundary) return true;
        // Moving on by one unit lets overlapping candidates be tried. Because `at` < `end`, `at +
        // 1` never passes `end`.
        from = at + 1;
    }
}

}  // namespace norvel2::FieldText
