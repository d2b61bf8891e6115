#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace norvel2 {

// Turns interleaved 32-bit float frames into mono signed 16-bit samples, with an optional
// automatic gain control and a soft clip. One per capture; the gain carries over from one
// buffer to the next. Not thread-safe: the capture engine uses it under its own lock.
struct CaptureProcessor {
    // Frames per gain step: the gain follows the level of each slice of this many frames.
    static constexpr std::size_t quantum = 128;

    struct Output {
        std::vector<int16_t> samples;
        double rms = 0;
        double peak = 0;
    };

    explicit CaptureProcessor(bool agc) : agc(agc) {}

    // A trailing partial frame (a float count that is not a multiple of `channels`) is ignored;
    // `channels` below 1 gives empty output.
    Output process(std::span<const float> interleaved, int channels);

    // Root mean square and largest magnitude of the samples scaled by 1/32768; 0 and 0 when empty.
    static std::pair<double, double> level(std::span<const int16_t> samples);

    bool agc;
    float gain = 1.0f;
};

}  // namespace norvel2
