/*
 * Converts media times between timescales with rounding, and copies byte ranges out of a data
 * block with a bounds check.
 */
#include "Norvel2Platform/Audio/AudioSampleBuffer.h"

#include <cstring>
#include <limits>

namespace norvel2 {

std::optional<int64_t> MediaTime::valueInTimescale(int32_t newTimescale) const {
    if (!valid || timescale <= 0 || newTimescale <= 0) return std::nullopt;
    if (newTimescale == timescale) return value;
    // The product is widened to 128 bits so it cannot overflow before dividing. For example, value
    // 3 at timescale 2 converted to timescale 1 gives quotient 1 and remainder 1; twice the
    // remainder is 2, which is at least 2, so the result rounds to 2.
    const __int128 numerator = static_cast<__int128>(value) * newTimescale;
    __int128 quotient = numerator / timescale;
    const __int128 remainder = numerator % timescale;
    const __int128 twiceRemainder = remainder < 0 ? -2 * remainder : 2 * remainder;
    if (twiceRemainder >= timescale) quotient += numerator < 0 ? -1 : 1;
    if (quotient > std::numeric_limits<int64_t>::max() || quotient < std::numeric_limits<int64_t>::min()) {
        return std::nullopt;
    }
    return static_cast<int64_t>(quotient);
}

bool AudioDataBlock::copyDataBytes(std::size_t offset, std::size_t count, void* destination) const {
    // The check is written as count > size - offset so that offset + count can never wrap.
    if (offset > bytes.size() || count > bytes.size() - offset) return false;
    if (count > 0) std::memcpy(destination, bytes.data() + offset, count);
    return true;
}

}  // namespace norvel2
