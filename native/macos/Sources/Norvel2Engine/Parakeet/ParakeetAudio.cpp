#include "Norvel2Engine/Parakeet/ParakeetAudio.h"

namespace norvel2::ParakeetAudio {

std::vector<float> padded(const std::vector<float>& samples) {
    constexpr std::size_t silence = 16000;
    std::vector<float> out;
    out.reserve(samples.size() + silence);
    out.insert(out.end(), samples.begin(), samples.end());
    out.resize(samples.size() + silence, 0.0f);
    return out;
}

}  // namespace norvel2::ParakeetAudio
