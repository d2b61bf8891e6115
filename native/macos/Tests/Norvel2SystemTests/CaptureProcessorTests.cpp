#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Norvel2System/Capture/CaptureProcessor.h"

namespace norvel2 {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

std::vector<int16_t> processed(std::vector<float> interleaved, int channels, bool agc = false) {
    CaptureProcessor processor(agc);
    return processor.process(interleaved, channels).samples;
}

// Without gain control every value is quantised as it is: NaN to 0, clamps to [-1, 1],
// negatives scaled by 32768 and the rest by 32767, then floor(x + 0.5).
TEST(CaptureProcessorTest, QuantisesWithClampsTheAsymmetricScaleAndRoundingHalfUp) {
    struct Case {
        float input;
        int16_t expected;
    };
    const Case cases[] = {
        {0.0f, 0},           {-0.0f, 0},      {nan, 0},        {1.0f, 32767},  {1.5f, 32767},
        {inf, 32767},        {-1.0f, -32768}, {-1.5f, -32768}, {-inf, -32768}, {0.5f, 16384},  // 16383.5 + 0.5
        {-0.5f, -16384},                                                                       // -16384 exactly
        {-0.5f / 32768, 0},                                                                    // -0.5 rounds up to 0
        {-1.5f / 32768, -1},                                                                   // -1.5 rounds up to -1
        {-2.5f / 32768, -2},                // halves go up, not away from zero
        {0.25f / 32767, 0},  {0.2f, 6553},  // 6553.4
        {-0.2f, -6554},                     // -6553.6
        {0.97f, 31784},                     // no soft clip without gain control: 31783.99
    };
    for (const Case& c : cases) {
        EXPECT_EQ(processed({c.input}, 1), std::vector<int16_t>{c.expected}) << "input " << c.input;
    }
}

TEST(CaptureProcessorTest, DownMixesChannelsByAveragingAndDropsAPartialFrame) {
    struct Case {
        const char* name;
        std::vector<float> interleaved;
        int channels;
        std::vector<int16_t> expected;
    };
    const Case cases[] = {
        {"stereo", {0.5f, -0.5f, 0.2f, 0.2f}, 2, {0, 6553}},
        {"four channels", {1.0f, 0.5f, -0.25f, 0.0f}, 4, {10240}},  // 0.3125 * 32767 = 10239.69
        {"trailing partial frame", {0.5f, 0.5f, 0.25f}, 2, {16384}},
        {"fewer floats than channels", {0.5f}, 2, {}},
        {"no channels", {0.5f, 0.5f}, 0, {}},
        {"negative channels", {0.5f, 0.5f}, -1, {}},
        {"empty", {}, 1, {}},
        {"loud stereo halves before clamping", {1.5f, 0.5f}, 2, {32767}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(processed(c.interleaved, c.channels), c.expected) << c.name;
    }
}

TEST(CaptureProcessorTest, OutputLevelsAreThoseOfTheQuantisedSamples) {
    CaptureProcessor processor(false);
    const auto output = processor.process(std::vector<float>{0.5f, -0.5f}, 1);
    EXPECT_EQ(output.samples, (std::vector<int16_t>{16384, -16384}));
    EXPECT_DOUBLE_EQ(output.rms, 0.5);
    EXPECT_DOUBLE_EQ(output.peak, 0.5);

    const auto empty = processor.process(std::vector<float>{0.5f}, 3);
    EXPECT_TRUE(empty.samples.empty());
    EXPECT_EQ(empty.rms, 0.0);
    EXPECT_EQ(empty.peak, 0.0);
}

TEST(CaptureProcessorTest, LevelsOfSixteenBitSamples) {
    struct Case {
        std::vector<int16_t> samples;
        double rms;
        double peak;
    };
    const Case cases[] = {
        {{}, 0.0, 0.0},
        {{0, 0}, 0.0, 0.0},
        {{-32768}, 1.0, 1.0},
        {{32767}, 32767.0 / 32768, 32767.0 / 32768},
        {{16384, -16384}, 0.5, 0.5},
        {{3, -4}, std::sqrt(12.5) / 32768, 4.0 / 32768},
        {{-32768, 0, 0, 0}, 0.5, 1.0},
    };
    for (const Case& c : cases) {
        const auto [rms, peak] = CaptureProcessor::level(c.samples);
        EXPECT_DOUBLE_EQ(rms, c.rms);
        EXPECT_DOUBLE_EQ(peak, c.peak);
    }
}

// One gain step on a 128-frame slice of a constant value, in single precision:
// target = 0.08 / rms clamped to [0.5, 30], rate 0.01 falling and 0.001 rising.
TEST(CaptureProcessorTest, GainTargetClampsAndRatesInSinglePrecision) {
    struct Case {
        const char* name;
        float value;  // constant slice; powers of two keep its rms exact
        float startGain;
        float expectedGain;
    };
    const Case cases[] = {
        {"target 1.28 rises slowly", 0.0625f, 1.0f, 1.0f + 0.001f * (1.28f - 1.0f)},
        {"target 0.32 raised to 0.5, falls quickly", 0.25f, 1.0f, 1.0f + 0.01f * (0.5f - 1.0f)},
        {"target 327.68 lowered to 30", 1.0f / 4096, 1.0f, 1.0f + 0.001f * (30.0f - 1.0f)},
        {"target 1.28 below a gain of 4", 0.0625f, 4.0f, 4.0f + 0.01f * (1.28f - 4.0f)},
        {"already at the target", 0.0625f, 1.28f, 1.28f},
        {"silence keeps the gain", 0.0f, 1.0f, 1.0f},
        {"level below 1e-8 keeps the gain", 5e-9f, 2.0f, 2.0f},
    };
    for (const Case& c : cases) {
        CaptureProcessor processor(true);
        processor.gain = c.startGain;
        processor.process(std::vector<float>(CaptureProcessor::quantum, c.value), 1);
        EXPECT_EQ(processor.gain, c.expectedGain) << c.name;
    }
}

TEST(CaptureProcessorTest, QuietSliceRaisesAndLoudSliceLowersTheGainAsTheTableSays) {
    CaptureProcessor quiet(true);
    quiet.process(std::vector<float>(128, 0.01f), 1);
    EXPECT_NEAR(quiet.gain, 1.007f, 1e-6f);  // target 8

    CaptureProcessor loud(true);
    loud.process(std::vector<float>(128, 0.5f), 1);
    EXPECT_EQ(loud.gain, 1.0f + 0.01f * (0.5f - 1.0f));  // 0.995: target 0.16 raised to 0.5
}

TEST(CaptureProcessorTest, GainIsUpdatedOncePerSliceOf128AndCarriedAcrossCalls) {
    auto step = [](float gain) { return gain + 0.001f * (1.28f - gain); };

    // 300 frames: slices of 128, 128 and 44.
    CaptureProcessor whole(true);
    whole.process(std::vector<float>(300, 0.0625f), 1);
    EXPECT_EQ(whole.gain, step(step(step(1.0f))));

    // 256 frames of quiet then 44 loud ones: the last, short slice has its own level.
    CaptureProcessor mixed(true);
    std::vector<float> frames(256, 0.0625f);
    frames.resize(300, 0.25f);
    mixed.process(frames, 1);
    const float afterQuiet = step(step(1.0f));
    EXPECT_EQ(mixed.gain, afterQuiet + 0.01f * (0.5f - afterQuiet));

    // Each call starts its own slices; the gain carries over between calls.
    CaptureProcessor split(true);
    split.process(std::vector<float>(44, 0.0625f), 1);
    split.process(std::vector<float>(44, 0.0625f), 1);
    EXPECT_EQ(split.gain, step(step(1.0f)));
    CaptureProcessor joined(true);
    joined.process(std::vector<float>(88, 0.0625f), 1);
    EXPECT_EQ(joined.gain, step(1.0f));

    // Stereo frames count as one each.
    CaptureProcessor stereo(true);
    stereo.process(std::vector<float>(2 * 129, 0.0625f), 2);
    EXPECT_EQ(stereo.gain, step(step(1.0f)));
}

TEST(CaptureProcessorTest, GainMultipliesTheSamplesOfItsOwnSlice) {
    CaptureProcessor processor(true);
    const auto output = processor.process(std::vector<float>(128, 0.0625f), 1);
    const float gain = 1.0f + 0.001f * (1.28f - 1.0f);
    const auto expected = static_cast<int16_t>(std::floor(0.0625f * gain * 32767.0f + 0.5f));
    EXPECT_EQ(output.samples, std::vector<int16_t>(128, expected));
    EXPECT_EQ(expected, 2049);  // 2047.94 * 1.00028 = 2048.51
}

// The soft clip (tanh) applies to a whole slice with gain control whose peak after the gain
// is above 0.95; never without gain control, never when the peak is NaN.
TEST(CaptureProcessorTest, SoftClipAppliesToLoudSlicesWithGainControlOnly) {
    auto clipped = [](float x) { return static_cast<int16_t>(std::floor(std::tanh(x) * 32767.0f + 0.5f)); };
    auto plain = [](float x) { return static_cast<int16_t>(std::floor(x * 32767.0f + 0.5f)); };

    // 0.97 * 0.995 = 0.965 > 0.95: every sample of the slice, loud or not, goes through tanh.
    std::vector<float> loud(128, 0.0f);
    loud[0] = 0.97f;
    loud[1] = 0.1f;
    CaptureProcessor withAGC(true);
    withAGC.gain = 0.995f;
    auto output = withAGC.process(loud, 1).samples;
    const float gain = withAGC.gain;
    EXPECT_EQ(output[0], clipped(0.97f * gain));
    EXPECT_EQ(output[1], clipped(0.1f * gain));
    EXPECT_LT(output[0], plain(0.97f * gain));

    // Peak 0.9 after the gain: no clip.
    std::vector<float> moderate(128, 0.0f);
    moderate[0] = 0.9f;
    CaptureProcessor belowThreshold(true);
    output = belowThreshold.process(moderate, 1).samples;
    EXPECT_EQ(output[0], plain(0.9f * belowThreshold.gain));

    // The next slice is judged on its own.
    std::vector<float> twoSlices(256, 0.0f);
    twoSlices[0] = 2.0f;
    twoSlices[128] = 0.5f;
    CaptureProcessor perSlice(true);
    output = perSlice.process(twoSlices, 1).samples;
    EXPECT_LT(output[0], 32767);  // tanh(~2) stays below full scale
    EXPECT_EQ(output[128], plain(0.5f * perSlice.gain));

    // Without gain control nothing is clipped softly.
    EXPECT_EQ(processed({2.0f, 0.97f}, 1), (std::vector<int16_t>{32767, 31784}));
}

TEST(CaptureProcessorTest, NaNSampleBecomesZeroAndDisablesTheSoftClipAndGainStepOfItsSlice) {
    std::vector<float> slice(128, 0.0f);
    slice[0] = nan;
    slice[1] = 2.0f;
    CaptureProcessor processor(true);
    processor.gain = 1.5f;
    const auto output = processor.process(slice, 1);
    EXPECT_EQ(processor.gain, 1.5f);  // the slice level is NaN
    EXPECT_EQ(output.samples[0], 0);
    EXPECT_EQ(output.samples[1], 32767);  // 3.0 clamped, no tanh
    EXPECT_DOUBLE_EQ(output.peak, 32767.0 / 32768);

    // The same slice without the NaN is clipped softly.
    slice[0] = 0.0f;
    CaptureProcessor clean(true);
    clean.gain = 1.5f;
    EXPECT_LT(clean.process(slice, 1).samples[1], 32767);
}

}  // namespace
}  // namespace norvel2
