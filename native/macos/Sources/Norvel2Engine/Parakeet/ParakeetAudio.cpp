/*
 * Appends silenceSamples zeros after a copy of the samples, reserving the final size first so the
 * vector grows only once.
 */
#include "Norvel2Engine/Parakeet/ParakeetAudio.h"

namespace norvel2::ParakeetAudio {

std::vector<float> padded(const std::vector<float>& samples) {
    std::vector<float> out;
    out.reserve(samples.size() + silenceSamples);
    out.insert(out.end(), samples.begin(), samples.end());
    out.resize(samples.size() + silenceSamples, 0.0f);
    return out;
}

}  // namespace norvel2::ParakeetAudio
