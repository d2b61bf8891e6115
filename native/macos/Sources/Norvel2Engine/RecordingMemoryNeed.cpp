/*
 * Builds the refusal line for a recording and weighs arrays in bytes for its memory need.
 */
#include "Norvel2Engine/RecordingMemoryNeed.h"

#include <limits>

namespace norvel2 {

std::string RecordingMemoryError::recordingMemoryShortLine(const MemoryShortage& shortage) {
    return "RECORDING_MEMORY_SHORT:" + shortage.lineFields();
}

MemoryNeed arrayNeed(std::uint64_t count, std::uint64_t bytesEach) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // Saturates instead of wrapping: a product past the 64-bit maximum becomes that maximum, never
    // a small need that seems to fit.
    const std::uint64_t bytes = bytesEach != 0 && count > most / bytesEach ? most : count * bytesEach;
    return MemoryNeed{bytes, bytes};
}

}  // namespace norvel2
