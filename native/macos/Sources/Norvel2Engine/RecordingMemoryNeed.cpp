#include "Norvel2Engine/RecordingMemoryNeed.h"

#include <limits>

namespace norvel2 {

namespace {

constexpr std::uint64_t mebibyte = 1024 * 1024;

}  // namespace

std::string RecordingMemoryError::recordingMemoryShortLine(const MemoryShortage& shortage) {
    const std::uint64_t needMiB = shortage.need / mebibyte + (shortage.need % mebibyte != 0 ? 1 : 0);
    return "RECORDING_MEMORY_SHORT:" + std::to_string(needMiB) + ":" + std::to_string(shortage.canBeHad / mebibyte) +
           ":" + std::string(memoryBoundName(shortage.bound));
}

MemoryNeed arrayNeed(std::uint64_t count, std::uint64_t bytesEach) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t bytes = bytesEach != 0 && count > most / bytesEach ? most : count * bytesEach;
    return MemoryNeed{bytes, bytes};
}

}  // namespace norvel2
