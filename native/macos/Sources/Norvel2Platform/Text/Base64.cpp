/*
 * Encodes bytes as standard base64 and decodes only the exact text the encoder would write. A
 * constant table maps each character to its 6-bit value, or to -1 for '=' and anything outside the
 * alphabet. Encoding works in 24-bit groups of three bytes, and decoding works in groups of four
 * characters.
 */
#include "Norvel2Platform/Text/Base64.h"

#include <array>

namespace norvel2 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time: every entry starts at -1, then each alphabet character gets its index.
constexpr std::array<int8_t, 256> decodingTable() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr auto decoding = decodingTable();

}  // namespace

std::string base64Encoded(std::span<const uint8_t> bytes) {
    std::string out;
    out.resize(base64EncodedLength(bytes.size()));
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t group = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        *o++ = alphabet[group >> 18];
        *o++ = alphabet[group >> 12 & 63];
        *o++ = alphabet[group >> 6 & 63];
        *o++ = alphabet[group & 63];
    }
    // For "Ma", left is 2 and group is 0x4D6100, whose 6-bit parts 19, 22 and 4 give "TWE",
    // followed by one '='.
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        const uint32_t group = uint32_t{bytes[i]} << 16 | (left == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
        *o++ = alphabet[group >> 18];
        *o++ = alphabet[group >> 12 & 63];
        *o++ = left == 2 ? alphabet[group >> 6 & 63] : '=';
        *o++ = '=';
    }
    return out;
}

std::string base64Encoded(std::string_view bytes) {
    return base64Encoded(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> base64Decoded(std::string_view text) {
    // Empty text passes this check and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding counts only in the last group. An '=' anywhere else, or an '=' third followed by
        // a non-'=' fourth, decodes to -1 and fails.
        const std::size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        uint32_t group = 0;
        for (std::size_t k = 0; k < 4 - padding; ++k) {
            const int8_t value = decoding[static_cast<unsigned char>(text[i + k])];
            if (value < 0) return std::nullopt;
            group |= static_cast<uint32_t>(value) << (18 - 6 * k);
        }
        // The bits after the last byte must be zero, so every byte string has one encoding.
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
        out.push_back(static_cast<char>(group >> 16));
        if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
    }
    return out;
}

}  // namespace norvel2
