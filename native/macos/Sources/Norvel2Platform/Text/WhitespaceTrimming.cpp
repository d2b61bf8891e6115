/*
 * Trims white space from both ends of UTF-8 text by decoding one scalar at a time. It works
 * forward from the start, then backward from the end by finding the lead byte of each last scalar.
 * Each side stops at the first scalar that is not white space or cannot be decoded.
 */
#include "Norvel2Platform/Text/WhitespaceTrimming.h"

#include <cstddef>
#include <optional>

namespace norvel2 {

namespace {

// Decodes the scalar starting at `at` (its length in `length`); none for invalid bytes.
std::optional<char32_t> decodeAt(std::string_view text, std::size_t at, std::size_t& length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t count;
    char32_t scalar;
    if (lead < 0x80) {
        length = 1;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        count = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 3;
        scalar = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 4;
        scalar = lead & 0x07;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text, or one with a bad continuation byte, reads as
    // undecodable and stops trimming.
    if (at + count > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < count; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        scalar = scalar << 6 | (next & 0x3F);
    }
    length = count;
    return scalar;
}

}  // namespace

bool isWhitespaceOrNewline(char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        const auto scalar = decodeAt(text, begin, length);
        if (!scalar || !isWhitespaceOrNewline(*scalar)) break;
        begin += length;
    }
    // From the end: step back to the start of the last scalar (at most three continuation bytes).
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over at most three continuation bytes without crossing begin. For a trailing
        // U+3000 (E3 80 80), start moves back two bytes to E3, which decodes with length 3 and
        // ends at end, so it is trimmed.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 0;
        const auto scalar = decodeAt(text, start, length);
        // The start + length check rejects a lead whose sequence does not end exactly at end.
        if (!scalar || start + length != end || !isWhitespaceOrNewline(*scalar)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace norvel2
