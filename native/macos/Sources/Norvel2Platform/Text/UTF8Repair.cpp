#include "Norvel2Platform/Text/UTF8Repair.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace norvel2 {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `at`, or of its maximal ill-formed subpart (at
// least one byte) with `valid` false.
std::size_t sequenceAt(std::string_view bytes, std::size_t at, bool& valid) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    valid = false;
    if (lead < 0x80) {
        valid = true;
        return 1;
    }
    std::size_t length;
    // The second byte's range depends on the lead: it rules out overlong forms, surrogates
    // and values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 1;
    }
    std::size_t i = 1;
    for (; i < length && at + i < bytes.size(); ++i) {
        const unsigned char next = byte(at + i);
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (next < min || next > max) return i;
    }
    valid = i == length;
    return i;
}

}  // namespace

std::string repairUTF8(std::string_view bytes) {
    std::string out;
    std::size_t kept = 0;  // bytes before this are in `out` already
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Runs of ASCII, the common case, go over eight bytes at a time.
        while (bytes.size() - at >= 8) {
            uint64_t word;
            std::memcpy(&word, bytes.data() + at, sizeof word);
            if (word & 0x8080808080808080ull) break;
            at += 8;
        }
        if (at >= bytes.size()) break;
        bool valid = false;
        const std::size_t length = sequenceAt(bytes, at, valid);
        if (!valid) {
            if (out.empty()) out.reserve(bytes.size() + 16);
            out.append(bytes.substr(kept, at - kept));
            out.append(replacementCharacter);
            kept = at + length;
        }
        at += length;
    }
    if (kept == 0) return std::string(bytes);  // well-formed: one copy
    out.append(bytes.substr(kept));
    return out;
}

}  // namespace norvel2
