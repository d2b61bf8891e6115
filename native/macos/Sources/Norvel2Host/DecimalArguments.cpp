/*
 * Parses decimal text by hand: only ASCII digits after an optional sign, with no white space.
 * Empty text fails. Range is checked digit by digit, so even a very long input never overflows the
 * accumulator.
 */
#include "Norvel2Host/DecimalArguments.h"

#include <limits>

namespace norvel2 {

std::optional<int32_t> parseSignedDecimal32(std::string_view text) {
    bool negative = false;
    // A lone sign leaves empty text and is rejected below.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // The bound is INT32_MAX + 1 so that "-2147483648" parses; "+2147483648" passes this check
        // but fails the range test after the sign. Stopping here also keeps the int64 from
        // overflowing.
        if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

std::optional<pid_t> parseProcessID(std::string_view text) {
    const auto value = parseSignedDecimal32(text);
    // Values below 2 are refused: zero, one and every negative number.
    if (!value || *value < 2) return std::nullopt;
    return static_cast<pid_t>(*value);
}

std::optional<uint64_t> parseUnsignedDecimal64(std::string_view text) {
    // No sign is accepted, so "+5" fails on its first character.
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // The check comes before the multiply. Example: with value 1844674407370955161 a digit 5
        // still fits (exactly UINT64_MAX), but a digit 6 is rejected.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace norvel2
