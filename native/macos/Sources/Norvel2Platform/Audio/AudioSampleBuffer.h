#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace norvel2 {

// A time as a rational number, value / timescale seconds, as the audio stack stamps buffers.
struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;
    bool valid = false;

    static MediaTime make(int64_t value, int32_t timescale) { return {value, timescale, timescale > 0}; }

    // The value in another timescale, rounding half away from zero; none for an invalid time,
    // a timescale below 1 or a result outside the signed 64-bit range.
    std::optional<int64_t> valueInTimescale(int32_t newTimescale) const;
};

// Set in AudioStreamDescription::formatFlags for floating-point samples.
inline constexpr uint32_t audioFormatFlagIsFloat = 1;

// The layout of the samples in a buffer.
struct AudioStreamDescription {
    double sampleRate = 0;
    uint32_t formatFlags = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t channelsPerFrame = 0;
};

// The bytes a sample buffer refers to.
struct AudioDataBlock {
    std::vector<uint8_t> bytes;

    std::size_t length() const { return bytes.size(); }
    // False when the range lies outside the block.
    bool copyDataBytes(std::size_t offset, std::size_t length, void* destination) const;
};

// One buffer of captured audio as the capture session hands it to its delegate. Either part
// may be missing in a damaged buffer.
struct AudioSampleBuffer {
    std::optional<AudioStreamDescription> format;
    std::optional<AudioDataBlock> data;
    MediaTime presentationTime;
};

}  // namespace norvel2
