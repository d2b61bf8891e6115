/*
 * Builds the audio status error, whose message carries the numeric status.
 */
#include "Norvel2Platform/Audio/Audio.h"

namespace norvel2 {

AudioStatusError::AudioStatusError(int32_t status)
    : std::runtime_error("audio status " + std::to_string(status)), status_(status) {}

}  // namespace norvel2
