/*
 * Checks three steps of capture: reading captured audio buffers as float frames, converting media
 * times to nanoseconds, and cutting 16-bit samples into CaptureBlock messages. Buffers are built
 * by floatBuffer and read by CaptureSamples::floats. Blocks come from CaptureSamples::blocks and
 * are turned into wire messages by test::wireForm. Their rms and peak are compared with
 * CaptureProcessor::level over the same sample range, and test::conformsToContract checks their
 * shape.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "CaptureContract.h"
#include "Norvel2System/Capture/CaptureProcessor.h"
#include "Norvel2System/Capture/CaptureSamples.h"

namespace norvel2 {
namespace {

// Builds a 16 kHz buffer of 32-bit floats with the given channel count. The values' bytes are
// copied as they are, so a test can then break the format or the data one field at a time.
AudioSampleBuffer floatBuffer(const std::vector<float>& values, uint32_t channels) {
    AudioSampleBuffer buffer;
    buffer.format = AudioStreamDescription{16000, audioFormatFlagIsFloat, 32, channels};
    buffer.data = AudioDataBlock{};
    buffer.data->bytes.resize(values.size() * sizeof(float));
    std::memcpy(buffer.data->bytes.data(), values.data(), buffer.data->bytes.size());
    // Timescale 1,000,000,000 makes the presentation time count nanoseconds, and the value 0 puts
    // the buffer at the start.
    buffer.presentationTime = MediaTime::make(0, 1'000'000'000);
    return buffer;
}

TEST(CaptureSamplesTest, FloatsReadsInterleavedThirtyTwoBitFloatFrames) {
    const auto stereo = CaptureSamples::floats(floatBuffer({0.5f, -0.5f, 0.25f, 1.0f}, 2));
    ASSERT_TRUE(stereo);
    EXPECT_EQ(stereo->channels, 2);
    EXPECT_EQ(stereo->values, (std::vector<float>{0.5f, -0.5f, 0.25f, 1.0f}));

    // Bytes beyond the last whole float are left out; partial frames stay for the processor.
    auto ragged = floatBuffer({0.5f, 0.25f, 0.125f}, 2);
    // One stray byte follows three whole floats. The reader drops that byte but still returns the
    // third float, although it is only half a stereo frame.
    ragged.data->bytes.push_back(0x7f);
    const auto read = CaptureSamples::floats(ragged);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->values, (std::vector<float>{0.5f, 0.25f, 0.125f}));
}

TEST(CaptureSamplesTest, FloatsRefusesBuffersItCannotRead) {
    struct Case {
        const char* name;
        AudioSampleBuffer buffer;
    };
    std::vector<Case> cases;
    // Each case starts from a fresh, readable stereo buffer and changes exactly one thing, so a
    // refusal can only come from that change.
    auto base = [] { return floatBuffer({0.5f, 0.5f}, 2); };
    cases.push_back({"no format", base()});
    cases.back().buffer.format.reset();
    cases.push_back({"integer samples", base()});
    cases.back().buffer.format->formatFlags = 0;
    cases.push_back({"64-bit floats", base()});
    cases.back().buffer.format->bitsPerChannel = 64;
    cases.push_back({"16-bit floats", base()});
    cases.back().buffer.format->bitsPerChannel = 16;
    cases.push_back({"no channels", base()});
    cases.back().buffer.format->channelsPerFrame = 0;
    cases.push_back({"no data block", base()});
    cases.back().buffer.data.reset();
    cases.push_back({"less than one frame", base()});
    // Seven bytes are less than one stereo frame of two 4-byte floats, so not a single frame can
    // be read.
    cases.back().buffer.data->bytes.resize(7);
    cases.push_back({"empty data", base()});
    cases.back().buffer.data->bytes.clear();
    for (const Case& c : cases) EXPECT_FALSE(CaptureSamples::floats(c.buffer)) << c.name;

    // Other flags beside the float flag do not matter.
    auto flagged = base();
    // An extra bit set in the flags must not hide the float flag.
    flagged.format->formatFlags |= 0x8;
    EXPECT_TRUE(CaptureSamples::floats(flagged));
}

// A presentation time in nanoseconds is the buffer's start in uptime; other timescales are
// converted rounding half away from zero.
TEST(CaptureSamplesTest, PresentationTimesConvertToNanosecondsRoundingHalfAwayFromZero) {
    struct Case {
        MediaTime time;
        std::optional<int64_t> nanoseconds;
    };
    // At nanosecond timescale the int64 maximum passes through unchanged. At timescale 1 it would
    // have to be multiplied by 1e9, and max/999 microseconds times 1000 exceeds the maximum, so
    // both give nullopt, while max/1000 times 1000 still fits.
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    const Case cases[] = {
        {MediaTime::make(5'000'000'123, 1'000'000'000), 5'000'000'123},
        {MediaTime::make(16'000, 16'000), 1'000'000'000},
        {MediaTime::make(1, 16'000), 62'500},
        {MediaTime::make(1, 3), 333'333'333},      // 333,333,333.33
        {MediaTime::make(2, 3), 666'666'667},      // 666,666,666.67
        {MediaTime::make(1, 2'000'000'000), 1},    // 0.5 rounds away from zero
        {MediaTime::make(3, 2'000'000'000), 2},    // 1.5
        {MediaTime::make(-1, 2'000'000'000), -1},  // -0.5
        {MediaTime::make(-3, 48'000), -62'500},
        {MediaTime::make(max, 1'000'000'000), max},
        {MediaTime::make(max / 1000, 1'000'000), (max / 1000) * 1000},
        {MediaTime::make(max, 1), std::nullopt},  // beyond 64 bits
        {MediaTime::make(max / 999, 1'000'000), std::nullopt},
        {MediaTime{5, 1000, false}, std::nullopt},  // invalid
        {MediaTime{5, 0, true}, std::nullopt},
        {MediaTime{5, -1000, true}, std::nullopt},
    };
    // The last three cases use the raw constructor to give a time marked invalid, a zero timescale
    // and a negative timescale, and each of them converts to nullopt.
    for (const Case& c : cases) {
        EXPECT_EQ(c.time.valueInTimescale(1'000'000'000), c.nanoseconds) << c.time.value << "/" << c.time.timescale;
    }
}

// Values count up from -32768, so consecutive blocks hold different samples and get different
// levels.
std::vector<int16_t> ramp(std::size_t count) {
    std::vector<int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(i % 65536 - 32768);
    return samples;
}

TEST(CaptureSamplesTest, BlocksCutAt4096SamplesStampedBy62500NanosecondsPerSample) {
    struct Case {
        std::size_t samples;
        std::vector<std::pair<std::size_t, uint64_t>> blocks;  // (samples, start) for start T = 7,000,000,000
    };
    // A block holds at most 4096 samples and starts 4096 × 62,500 ns = 256 ms after the previous
    // one. For example, 10,000 samples become blocks of 4096, 4096 and 1808 starting at T, T + 256
    // ms and T + 512 ms.
    const uint64_t t = 7'000'000'000;
    const Case cases[] = {
        {0, {}},
        {1, {{1, t}}},
        {4095, {{4095, t}}},
        {4096, {{4096, t}}},
        {4097, {{4096, t}, {1, t + 256'000'000}}},
        {10'000, {{4096, t}, {4096, t + 256'000'000}, {1808, t + 512'000'000}}},
    };
    for (const Case& c : cases) {
        const auto samples = ramp(c.samples);
        const auto messages = test::wireForm(CaptureSamples::blocks(samples, "session-1", t));
        ASSERT_EQ(messages.size(), c.blocks.size()) << c.samples;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const CaptureMessage& message = messages[i];
            const auto [count, start] = c.blocks[i];
            EXPECT_EQ(message.type, "CaptureBlock");
            EXPECT_FALSE(message.requestID);
            // The payload has exactly five keys (sessionId, timestamp, samples, rms and peak), and
            // the timestamp is a decimal string.
            EXPECT_EQ(message.payload.size(), 5u);
            EXPECT_EQ(message.payload["sessionId"], "session-1");
            EXPECT_EQ(message.payload["timestamp"], std::to_string(start));
            // This is the Base64 length of count × 2 bytes, padded to a multiple of four. For
            // example, one sample is 2 bytes and gives (2 + 2) / 3 × 4 = 4 characters.
            EXPECT_EQ(message.payload["samples"].get<std::string>().size(), (count * 2 + 2) / 3 * 4);
            // The levels cover only this block's samples, found through the running offset.
            const auto [rms, peak] = CaptureProcessor::level(std::span<const int16_t>(samples).subspan(offset, count));
            EXPECT_EQ(message.payload["rms"].get<double>(), rms);
            EXPECT_EQ(message.payload["peak"].get<double>(), peak);
            EXPECT_TRUE(test::conformsToContract(message)) << message.payload.dump().substr(0, 200);
            offset += count;
        }
    }
}

TEST(CaptureSamplesTest, BlockSamplesAreBase64OfLittleEndianSixteenBitPCM) {
    struct Case {
        std::vector<int16_t> samples;
        const char* base64;
    };
    // Each 16-bit sample is written low byte first, and padding appears when the byte count is not
    // a multiple of three.
    const Case cases[] = {
        {{0}, "AAA="},
        {{0x0102}, "AgE="},
        {{0x0102, -1}, "AgH//w=="},
        {{0x0102, -1, -32768}, "AgH//wCA"},
        {{32767, -32768, 1, 0}, "/38AgAEAAAA="},
    };
    for (const Case& c : cases) {
        const auto messages = test::wireForm(CaptureSamples::blocks(c.samples, "s", 0));
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].payload["samples"], c.base64);
        // A block that starts at time 0 carries the timestamp "0".
        EXPECT_EQ(messages[0].payload["timestamp"], "0");
    }

    // A full block is the longest the contract allows.
    const auto full = test::wireForm(CaptureSamples::blocks(std::vector<int16_t>(4096, -32768), "s", 1));
    // 4096 samples are 8192 bytes, which gives (8192 + 2) / 3 × 4 = 10,924 Base64 characters.
    // Because every sample is -32768, the peak is exactly 1.0.
    EXPECT_EQ(full[0].payload["samples"].get<std::string>().size(), 10924u);
    EXPECT_EQ(full[0].payload["peak"], 1.0);
    EXPECT_TRUE(test::conformsToContract(full[0]));
}

}  // namespace
}  // namespace norvel2
