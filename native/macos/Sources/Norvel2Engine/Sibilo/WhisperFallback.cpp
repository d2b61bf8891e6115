/*
 * Copies the options for the greedy retry, switching off temperature sampling, its fallbacks, the
 * first-token threshold and the prompt.
 */
#include "Norvel2Engine/Sibilo/WhisperFallback.h"

namespace norvel2::WhisperFallback {

DecodingOptions greedy(const DecodingOptions& options) {
    DecodingOptions copy = options;
    copy.temperature = 0;
    copy.temperatureFallbackCount = 0;
    copy.firstTokenLogProbThreshold.reset();
    copy.promptTokens.reset();
    return copy;
}

}  // namespace norvel2::WhisperFallback
