#pragma once

#include "Norvel2Platform/Audio/SpeechSampleRate.h"

#include <cstddef>
#include <vector>

namespace norvel2::ParakeetAudio {

// The transducer drops the last tokens of a recording that ends mid-word; one second of
// silence at the end lets it finish them.
inline constexpr std::size_t silenceSamples = speechSampleRate;

// The samples followed by silenceSamples zeros.
std::vector<float> padded(const std::vector<float>& samples);

}  // namespace norvel2::ParakeetAudio
