#include "Norvel2Platform/Text/WellFormedUTF8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace norvel2 {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The first byte at or after `p` that is not ASCII (or `end`); whole words of ASCII, the
// common case, go by eight bytes at a time.
inline const unsigned char* skipASCII(const unsigned char* p, const unsigned char* end) {
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if (word & 0x8080808080808080ULL) break;
        p += 8;
    }
    return p;
}

struct Sequence {
    std::size_t length;  // of the well-formed sequence, or of the maximal ill-formed subpart (at least 1)
    bool wellFormed;
};

// The sequence that starts at `p` (before `end`).
inline Sequence sequenceAt(const unsigned char* p, const unsigned char* end) {
    const unsigned char lead = *p;
    if (lead < 0x80) return {1, true};
    // The second byte's range depends on the lead: it rules out overlong forms, surrogates
    // and values above U+10FFFF.
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return {1, false};
    }
    const auto available = static_cast<std::size_t>(end - p);
    if (available < 2 || p[1] < low || p[1] > high) return {1, false};
    std::size_t i = 2;
    for (; i < length && i < available; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return {i, false};
    }
    return {i, i == length};
}

}  // namespace

bool isWellFormedUTF8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while ((p = skipASCII(p, end)) < end) {
        const Sequence sequence = sequenceAt(p, end);
        if (!sequence.wellFormed) return false;
        p += sequence.length;
    }
    return true;
}

std::string repairUTF8(std::string_view bytes) {
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = begin + bytes.size();
    std::string out;
    std::size_t kept = 0;  // bytes before this are in `out` already
    const auto* p = begin;
    while ((p = skipASCII(p, end)) < end) {
        const Sequence sequence = sequenceAt(p, end);
        if (!sequence.wellFormed) {
            const auto at = static_cast<std::size_t>(p - begin);
            if (out.empty()) out.reserve(bytes.size() + 16);
            out.append(bytes.substr(kept, at - kept));
            out.append(replacementCharacter);
            kept = at + sequence.length;
        }
        p += sequence.length;
    }
    if (kept == 0) return std::string(bytes);  // well-formed: one copy
    out.append(bytes.substr(kept));
    return out;
}

UTF8Scalar utf8NonASCIIScalarAt(std::string_view bytes, std::size_t at) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    const Sequence sequence = sequenceAt(p, p + (bytes.size() - at));
    if (!sequence.wellFormed) return {0xFFFD, sequence.length, false};
    char32_t value = p[0];
    if (sequence.length > 1) {
        // The lead keeps 7 - length bits; each continuation byte adds six.
        value &= 0x7Fu >> sequence.length;
        for (std::size_t i = 1; i < sequence.length; ++i) value = (value << 6) | (p[i] & 0x3Fu);
    }
    return {value, sequence.length, true};
}

}  // namespace norvel2
