/*
 * Mixes interleaved float frames to mono in slices of `quantum` frames, quantises each slice to
 * 16-bit and measures the level of the whole result. With `agc` on, the gain is nudged toward
 * `targetLevel` once per slice and kept in the struct, so the next call continues from where the
 * last one left off. A slice whose peak after gain exceeds `softClipThreshold` is passed through
 * tanh before rounding.
 */
#include "Norvel2System/Capture/CaptureProcessor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>

namespace norvel2 {

namespace {

// Where the gain control steers a slice's rms, and how far it may go.
constexpr float targetLevel = 0.08f;
constexpr float minimumGain = 0.5f;
constexpr float maximumGain = 30.0f;
// The gain closes 1% of the gap per slice when falling and 0.1% when rising, so loud input pulls
// it down ten times faster than quiet input raises it.
constexpr float fallingRate = 0.01f;
constexpr float risingRate = 0.001f;
// Slices at or below this rms leave the gain untouched, so silence cannot drive it up to
// `maximumGain`.
constexpr float silenceLevel = 1e-8f;
constexpr float softClipThreshold = 0.95f;

// NaN becomes 0. Negatives scale by 32768 and positives by 32767, so -1 maps to -32768 and 1 to
// 32767. floor(x + 0.5) rounds halves upward: 0.5 / 32767 gives floor(1.0) = 1.
int16_t quantised(float x, bool softClip) {
    if (std::isnan(x)) return 0;
    if (softClip) x = std::tanh(x);
    x = std::clamp(x, -1.0f, 1.0f);
    const float scaled = x < 0 ? x * 32768.0f : x * 32767.0f;
    return static_cast<int16_t>(std::floor(scaled + 0.5f));
}

}  // namespace

CaptureProcessor::Output CaptureProcessor::process(std::span<const float> interleaved, int channels) {
    Output output;
    // Integer division drops a trailing partial frame: 7 floats over 2 channels gives 3 frames.
    const std::size_t frames = channels >= 1 ? interleaved.size() / static_cast<std::size_t>(channels) : 0;
    if (frames < 1) return output;
    output.samples.reserve(frames);

    const float channelCount = static_cast<float>(channels);
    std::array<float, quantum> mono;
    for (std::size_t first = 0; first < frames; first += quantum) {
        const std::size_t n = std::min(quantum, frames - first);
        std::fill_n(mono.begin(), n, 0.0f);
        for (int c = 0; c < channels; ++c) {
            for (std::size_t k = 0; k < n; ++k) {
                // Each channel adds its share, so a stereo frame (0.4, 0.2) mixes to 0.3.
                mono[k] += interleaved[(first + k) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] /
                           channelCount;
            }
        }

        float sumOfSquares = 0;
        for (std::size_t k = 0; k < n; ++k) sumOfSquares += mono[k] * mono[k];
        const float r = std::sqrt(sumOfSquares / static_cast<float>(n));

        // Example: r = 0.01 gives target 8. With gain 1 the rising rate applies, and the gain
        // becomes 1 + 0.001 × 7 = 1.007. The target is held within [0.5, 30] first.
        if (agc && r > silenceLevel) {
            float target = targetLevel / r;
            if (target < minimumGain) target = minimumGain;
            if (target >= maximumGain) target = maximumGain;
            const float rate = target < gain ? fallingRate : risingRate;
            gain = gain + rate * (target - gain);
        }

        const float factor = agc ? gain : 1.0f;
        float slicePeak = 0;
        for (std::size_t k = 0; k < n; ++k) {
            mono[k] *= factor;
            // Once any sample is NaN, slicePeak stays NaN. NaN > threshold is false, so such a
            // slice is not soft-clipped.
            if (std::isnan(mono[k])) {
                slicePeak = std::numeric_limits<float>::quiet_NaN();
            } else if (!std::isnan(slicePeak)) {
                slicePeak = std::max(slicePeak, std::fabs(mono[k]));
            }
        }

        // tanh is applied to every sample of a loud slice, not only to the samples above the
        // threshold.
        const bool softClip = agc && slicePeak > softClipThreshold;
        for (std::size_t k = 0; k < n; ++k) output.samples.push_back(quantised(mono[k], softClip));
    }

    // Measured on the quantised output, so it reports what is actually sent.
    std::tie(output.rms, output.peak) = level(output.samples);
    return output;
}

std::pair<double, double> CaptureProcessor::level(std::span<const int16_t> samples) {
    if (samples.empty()) return {0.0, 0.0};
    double sumOfSquares = 0;
    double peak = 0;
    for (const int16_t sample : samples) {
        // Dividing by 32768 makes -32768 a peak of exactly 1.0, while 32767 stays just below it.
        const double value = static_cast<double>(sample) / 32768.0;
        sumOfSquares += value * value;
        peak = std::max(peak, std::fabs(value));
    }
    return {std::sqrt(sumOfSquares / static_cast<double>(samples.size())), peak};
}

}  // namespace norvel2
