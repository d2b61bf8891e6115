/*
 * Turns processor counts into thread counts. For example, decodingThreadCount(12) gives 10,
 * clamped to 8, and decodingThreadCount(2) gives 0, raised to 1.
 */
#include "Norvel2Engine/ComputeThreads.h"

#include "Norvel2Platform/Process/UsableProcessors.h"

#include <algorithm>

namespace norvel2 {

int decodingThreadCount(unsigned processorCount) {
    const long threads = static_cast<long>(processorCount) - 2;
    return static_cast<int>(std::clamp(threads, 1L, 8L));
}

int computeThreadCount(int requested) {
    // A positive request passes through unchanged, with no upper bound.
    if (requested > 0) return requested;
    return static_cast<int>(std::clamp(usableProcessorCount(), 1u, 4u));
}

}  // namespace norvel2
