#include "Norvel2Engine/Parakeet/ParakeetAudio.h"

#include "Norvel2Platform/Audio/SpeechSampleRate.h"

namespace norvel2::ParakeetAudio {

std::vector<float> padded(const std::vector<float>& samples) {
    constexpr auto silence = static_cast<std::size_t>(speechSampleRate);  // one second
    std::vector<float> out;
    out.reserve(samples.size() + silence);
    out.insert(out.end(), samples.begin(), samples.end());
    out.resize(samples.size() + silence, 0.0f);
    return out;
}

}  // namespace norvel2::ParakeetAudio
