#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Norvel2Platform/Audio/AudioSampleBuffer.h"
#include "Norvel2Platform/Audio/SpeechSampleRate.h"
#include "Norvel2System/SystemMessageSink.h"

namespace norvel2 {

// Between the audio stack's buffers and the "CaptureBlock" messages.
namespace CaptureSamples {

inline constexpr std::size_t maximumBlockSamples = 4096;

struct Floats {
    std::vector<float> values;  // interleaved frames
    int channels = 0;
};

// The 32-bit float frames of a buffer; none when it has no format or data, is not 32-bit
// float, has no channels or holds less than one frame.
std::optional<Floats> floats(const AudioSampleBuffer& buffer);

// Cuts samples into "CaptureBlock" messages of at most 4096 samples; the first starts at
// `fromNS` (main clock), each next one 62,500 ns per earlier sample later. The caller makes
// sure the last start fits in 64 bits.
std::vector<SystemMessage> blocks(std::span<const int16_t> samples, const std::string& sessionID, uint64_t fromNS);

}  // namespace CaptureSamples

}  // namespace norvel2
