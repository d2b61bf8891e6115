/*
 * Converts text between UTF-8 and UTF-16 by hand: each direction decodes one scalar at a time and
 * re-encodes it. Anything ill-formed becomes U+FFFD, and the scan moves on without throwing.
 */
#include "Norvel2Platform/Desktop/SimulatedText.h"

#include <cstdint>

namespace norvel2::simulated {

namespace {

// A scalar at or above 0x10000 becomes a surrogate pair. For U+1F600, 0xF600 remains after the
// subtraction; its top ten bits (0x3D) give 0xD83D and its low ten bits (0x200) give 0xDE00.
void appendUtf16(std::u16string& out, char32_t scalar) {
    if (scalar < 0x10000) {
        out.push_back(static_cast<char16_t>(scalar));
    } else {
        scalar -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (scalar >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (scalar & 0x3FF)));
    }
}

// Both callers pass only scalars up to 0x10FFFF, so four bytes is the longest form needed.
void appendUtf8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

}  // namespace

std::u16string utf16(const std::string& utf8) {
    std::u16string out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t size = utf8.size();
    size_t i = 0;
    while (i < size) {
        unsigned char lead = bytes[i];
        // The sequence length comes from the lead byte. For example, 0xC3 >> 5 is 6, so 0xC3
        // starts two bytes. A stray continuation byte (10xxxxxx) or a lead of 0xF8 and up gives 0.
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        // A bad lead or a sequence cut off by the end of the input yields one U+FFFD and skips
        // only that byte, so decoding resumes at the next byte.
        if (length == 0 || i + length > size) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // The lead byte's payload bits come first. For "é" (C3 A9), 0x03 shifted by six and OR-ed
        // with 0x29 gives 0xE9.
        char32_t scalar = length == 1   ? lead
                          : length == 2 ? (lead & 0x1F)
                          : length == 3 ? (lead & 0x0F)
                                        : (lead & 0x07);
        bool valid = true;
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            scalar = (scalar << 6) | (bytes[i + k] & 0x3F);
        }
        // The minimum per length rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
        // Surrogate code points and values past 0x10FFFF are rejected as well.
        static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!valid || scalar < minimum[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        appendUtf16(out, scalar);
        i += length;
    }
    return out;
}

std::string utf8(const std::u16string& utf16) {
    std::string out;
    for (size_t i = 0; i < utf16.size(); ++i) {
        char16_t unit = utf16[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            // A high surrogate followed by a low one combines into one scalar: D83D DE00 gives
            // 0x1F600.
            char32_t scalar = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            appendUtf8(out, scalar);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace norvel2::simulated
