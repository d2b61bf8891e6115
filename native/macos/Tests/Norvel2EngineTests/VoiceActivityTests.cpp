/*
 * Tests the pure parts of speech trimming and the VoiceActivityTrimmer service driven by a
 * scripted detector. Segmentation cases turn a character pattern into per-chunk probabilities and
 * compare the padded segments, converted to sample indices, with tables; further tests check how
 * segment times become clamped sample ranges and the rule for when keepSpeech copies, keeps or
 * reports noSpeech. Service tests inject ScriptedFactory, whose factory counts creations and whose
 * ScriptedDetector logs chunk sizes and stream resets. With these they check chunking, stderr
 * lines, reuse of the detector and its retry after failure, unload, and cancellation before,
 * during and after the chunk loop, including from another thread.
 */
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/VoiceActivity/SpeechProbabilityModel.h"
#include "Norvel2Engine/VoiceActivity/SpeechSamples.h"
#include "Norvel2Engine/VoiceActivity/SpeechSegmentation.h"
#include "Norvel2Engine/VoiceActivity/VoiceActivityTrimmer.h"
#include "StandardErrorCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace norvel2;
using namespace std::chrono_literals;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A detector whose probabilities a test scripts per chunk index.
struct ScriptedDetectorLog {
    // `created` counts factory calls, failed ones included; `streamsStarted` counts resetStream
    // calls; `chunkSizes` records each processChunk size in order. The log is shared so tests
    // still see it after the trimmer owns the detector.
    int created = 0;
    int streamsStarted = 0;
    std::vector<std::size_t> chunkSizes;
};

// The index passed to the script restarts at zero on every resetStream, so a script sees chunk
// positions within the current recording.
class ScriptedDetector final : public SpeechProbabilityModel {
public:
    using Script = std::function<float(std::size_t chunkIndex)>;
    ScriptedDetector(std::shared_ptr<ScriptedDetectorLog> log, Script script)
        : log_(std::move(log)), script_(std::move(script)) {}

    void resetStream() override {
        ++log_->streamsStarted;
        index_ = 0;
    }
    float processChunk(std::span<const float> chunk) override {
        log_->chunkSizes.push_back(chunk.size());
        // Post-increment gives the first chunk of a stream index 0.
        return script_(index_++);
    }

private:
    std::shared_ptr<ScriptedDetectorLog> log_;
    Script script_;
    std::size_t index_ = 0;
};

struct ScriptedFactory {
    std::shared_ptr<ScriptedDetectorLog> log = std::make_shared<ScriptedDetectorLog>();
    // By default every chunk is fully speech.
    ScriptedDetector::Script script = [](std::size_t) { return 1.0f; };
    bool failCreation = false;

    // The lambda captures `this`, so the ScriptedFactory must outlive the trimmer; `script` is
    // copied into each detector when it is made, so later changes to it reach only detectors
    // created afterwards, while `failCreation` is read on every call.
    SpeechProbabilityModelFactory factory() {
        return [this](const SpeechProbabilityModelSettings& settings, const std::filesystem::path& directory) {
            // Each creation also checks that the trimmer passes a speech threshold of 0.85 and the
            // folder given to its constructor.
            EXPECT_FLOAT_EQ(settings.speechThreshold, 0.85f);
            EXPECT_EQ(directory, std::filesystem::path("/profile/vad-models"));
            ++log->created;
            // The count rises before the throw, so failed attempts show up in `created`.
            if (failCreation) throw VoiceActivityError("no model");
            return std::make_unique<ScriptedDetector>(log, script);
        };
    }
};

std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    // Values cycle through 0.000 to 0.999 every 1,000 samples, so slices taken from different
    // places in the recording compare unequal.
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i % 1000) / 1000.0f;
    return samples;
}

std::vector<SpeechChunkResult> chunks(const std::vector<float>& probabilities) {
    std::vector<SpeechChunkResult> results;
    // Each result's speech flag is set exactly when its probability reaches kVadSpeechThreshold.
    for (float p : probabilities) results.push_back({p, p >= kVadSpeechThreshold});
    return results;
}

// Probability pattern: '#' speech (0.95), '.' silence (0.05), '~' undecided (0.78),
// 'o' light silence (0.5): below the negative threshold but not deep enough for a split.
std::vector<float> pattern(const std::string& text) {
    std::vector<float> out;
    // Any character other than '#', '~' or 'o', including '.', gives 0.05.
    for (char c : text) out.push_back(c == '#' ? 0.95f : c == '~' ? 0.78f : c == 'o' ? 0.5f : 0.05f);
    return out;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

constexpr std::size_t C = kVadChunkSize;  // one chunk in samples
constexpr std::size_t kPad = 1920;        // 0.12 s

struct SampleSpan {
    std::size_t start;
    std::size_t end;
    bool operator==(const SampleSpan&) const = default;
    friend void PrintTo(const SampleSpan& span, std::ostream* out) {
        *out << "[" << span.start << ", " << span.end << ")";
    }
};

// Converts segment times in seconds to samples at 16,000 per second, rounding to nearest: 0.5 s
// becomes 8,000.
std::vector<SampleSpan> inSamples(const std::vector<SpeechSegment>& segments) {
    std::vector<SampleSpan> out;
    for (const auto& s : segments) {
        out.push_back({static_cast<std::size_t>(std::llround(s.startTime * 16000)),
                       static_cast<std::size_t>(std::llround(s.endTime * 16000))});
    }
    return out;
}

}  // namespace

// ---- segmentation of per-chunk results ----

struct SegmentationCase {
    const char* name;
    std::string probabilities;
    std::size_t total;  // 0: whole chunks
    std::vector<SampleSpan> expected;
    friend void PrintTo(const SegmentationCase& c, std::ostream* out) { *out << c.name; }
};

class VoiceActivitySegmentationTest : public testing::TestWithParam<SegmentationCase> {};

TEST_P(VoiceActivitySegmentationTest, TurnsChunkProbabilitiesIntoPaddedSegments) {
    const auto& c = GetParam();
    const std::vector<float> p = pattern(c.probabilities);
    // With `total` left at 0 the recording is taken as a whole number of chunks; otherwise the
    // last chunk is partial.
    const std::size_t total = c.total ? c.total : p.size() * C;
    EXPECT_EQ(inSamples(segmentSpeech(chunks(p), total, SpeechSegmentationConfig{})), c.expected) << c.name;
}

// Worked case "speech in the middle": chunks 2 and 3 are speech, so the segment covers [2C, 4C)
// widened by kPad on each side, [8192 − 1920, 16384 + 1920] = [6272, 18304]; at the edges padding
// stops at 0 and at the recording's end.
INSTANTIATE_TEST_SUITE_P(
    Table, VoiceActivitySegmentationTest,
    testing::Values(SegmentationCase{"nothing", "", 0, {}}, SegmentationCase{"silence only", "......", 0, {}},
                    SegmentationCase{"speech throughout", "######", 0, {{0, 6 * C}}},
                    SegmentationCase{"speech in the middle", "..##....", 0, {{2 * C - kPad, 4 * C + kPad}}},
                    // Two silent chunks (0.512 s) are shorter than the minimum silence: one segment.
                    SegmentationCase{"short pause kept", "..##..##....", 0, {{2 * C - kPad, 8 * C + kPad}}},
                    // Three silent chunks (0.768 s) end the first segment.
                    SegmentationCase{
                        "long pause splits", "##...##....", 0, {{0, 2 * C + kPad}, {5 * C - kPad, 7 * C + kPad}}},
                    // Values between the negative threshold and the speech threshold neither start nor end.
                    SegmentationCase{"undecided keeps speech going", ".#~~~~#.....", 0, {{C - kPad, 7 * C + kPad}}},
                    SegmentationCase{"undecided never starts", "~~~~", 0, {}},
                    // Trailing silence shorter than the minimum stays in the segment up to the end.
                    SegmentationCase{"trailing short silence", "..###..", 0, {{2 * C - kPad, 7 * C}}},
                    // A last chunk of 100 samples is below the minimum speech duration.
                    SegmentationCase{"too short", "...#", 3 * C + 100, {}},
                    SegmentationCase{"partial last chunk", "..##", 3 * C + 100, {{2 * C - kPad, 3 * C + 100}}},
                    // Beyond 14 s a segment is split at its longest deep silence (54 chunks = 13.8 s).
                    SegmentationCase{"split at longest silence",
                                     repeat('#', 10) + "." + repeat('#', 10) + ".." + repeat('#', 40) + repeat('.', 4),
                                     0,
                                     {{0, 21 * C + kPad}, {23 * C - kPad, 63 * C + kPad}}},
                    // Light silence below the negative threshold but above the split threshold is no split
                    // point; without one the segment is cut before the chunk that crosses 14 s.
                    SegmentationCase{"hard cut without deep silence",
                                     repeat('#', 20) + "oo" + repeat('#', 40) + "....",
                                     0,
                                     {{0, 54 * C}, {54 * C, 62 * C + kPad}}}),
    [](const testing::TestParamInfo<SegmentationCase>& info) {
        // Test parameter names may contain only letters, digits and underscores, so every other
        // character becomes '_'.
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(VoiceActivitySegmentationRulesTest, NearbySegmentsMeetHalfwayInsteadOfOverlapping) {
    // Padding each side of a short gap would overlap; the gap is shared instead.
    SpeechSegmentationConfig config;
    config.minSilenceDuration = 0.2;  // one silent chunk (0.256 s) ends a segment
    config.speechPadding = 0.2;       // 3,200 samples on each side of a 4,096-sample gap
    // Worked numbers: the silent chunk 2 spans [2C, 3C) = 4,096 samples, and 3,200 of padding from
    // each side would overlap by 2,304, so both segments stop at its middle, 2C + C/2 = 10,240.
    const auto segments = inSamples(segmentSpeech(chunks(pattern("##.##")), 5 * C, config));
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].end, 2 * C + C / 2);
    EXPECT_EQ(segments[1].start, 3 * C - C / 2);
}

// ---- time conversion ----

struct RangeCase {
    double start;
    double end;
    std::size_t count;
    std::size_t first;
    std::size_t last;
};

TEST(VoiceActivityTimeTest, SegmentTimesBecomeClampedSampleRanges) {
    // Times are multiplied by 16,000, truncated toward zero and clamped to [0, count], and an end
    // before its start is raised to the start: 0.5–1.0 s gives 8,000–16,000; 0.0000624 s gives
    // 0.998 → 0 and 0.0000626 s gives 1.0016 → 1; infinities and ±1e300 clamp without overflow; a
    // count of 0 gives an empty range.
    const RangeCase cases[] = {
        {0.5, 1.0, 48000, 8000, 16000},      {-0.2, 0.1, 48000, 0, 1600},
        {2.0, 5.0, 48000, 32000, 48000},      // ends after the recording
        {1.0, 0.5, 48000, 16000, 16000},      // end before start: empty
        {0.0000624, 0.0000626, 48000, 0, 1},  // truncation toward zero
        {-kInf, kInf, 48000, 0, 48000},      {1e300, 1e300, 48000, 48000, 48000},
        {-1e300, -1e300, 48000, 0, 0},       {0.5, 1.0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto range = SpeechSamples::sampleRange({c.start, c.end}, c.count);
        EXPECT_EQ(range.first, c.first) << c.start << ".." << c.end;
        EXPECT_EQ(range.second, c.last) << c.start << ".." << c.end;
    }
}

TEST(VoiceActivityTimeTest, TimeThatIsNotANumberIsADetectorFault) {
    // NaN can be neither ordered nor clamped, so either end being NaN is reported as a detector
    // fault rather than turned into a range.
    const double nan = std::nan("");
    EXPECT_THROW(SpeechSamples::sampleRange({nan, 1.0}, 48000), VoiceActivityError);
    EXPECT_THROW(SpeechSamples::sampleRange({0.0, nan}, 48000), VoiceActivityError);
}

// ---- keep-speech rule ----

TEST(VoiceActivityKeepSpeechTest, RemovesOnlyWhenAtLeast8000SamplesGo) {
    const std::vector<float> samples = ramp(48000);
    const std::span<const float> all(samples);
    struct Case {
        const char* name;
        std::vector<std::span<const float>> chunks;
        std::size_t expectedCount;
        bool unchanged;
    };
    // Worked rule: 20,000 + 20,001 kept of 48,000 removes 7,999, so the recording stays whole;
    // 20,000 + 20,000 removes 8,000 and is copied. Repeated and overlapping spans are copied as
    // given, and spans adding up to more than the input remove nothing.
    const Case cases[] = {
        {"7,999 removed", {all.subspan(0, 20000), all.subspan(27999, 20001)}, 48000, true},
        {"8,000 removed", {all.subspan(0, 20000), all.subspan(28000, 20000)}, 40000, false},
        {"overlap repeats", {all.subspan(0, 10000), all.subspan(5000, 10000)}, 20000, false},
        {"joined longer than the input", {all, all}, 48000, true},
        {"one empty and one kept", {all.subspan(100, 0), all.subspan(0, 1000)}, 1000, false},
    };
    for (const auto& c : cases) {
        const std::optional<std::vector<float>> kept = SpeechSamples::keepSpeech(samples, c.chunks);
        // Keeping the recording as it is copies nothing.
        EXPECT_EQ(!kept, c.unchanged) << c.name;
        EXPECT_EQ(kept ? kept->size() : samples.size(), c.expectedCount) << c.name;
    }
    // Spans are joined in the order given, not sorted by position: 10000–10004 come before 2–4.
    const auto kept = SpeechSamples::keepSpeech(samples, {all.subspan(10000, 5), all.subspan(2, 3)});
    EXPECT_EQ(kept, (std::vector<float>{samples[10000], samples[10001], samples[10002], samples[10003], samples[10004],
                                        samples[2], samples[3], samples[4]}));
}

TEST(VoiceActivityKeepSpeechTest, KeepingNothingIsNoSpeech) {
    const std::vector<float> long_ = ramp(48000);
    const std::vector<float> short_ = ramp(5000);
    const std::vector<float> none;
    // keepSpeech must throw noSpeech here rather than return, whether kept or unchanged.
    auto expectNoSpeech = [](const std::vector<float>& samples, std::vector<std::span<const float>> chunks) {
        try {
            SpeechSamples::keepSpeech(samples, chunks);
            ADD_FAILURE() << "no error for " << samples.size() << " samples";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.code(), EngineError::noSpeech);
        }
    };
    expectNoSpeech(long_, {});
    expectNoSpeech(long_, {std::span<const float>(long_).subspan(100, 0)});
    // A zero-sample recording is noSpeech, even though nothing at all is removed.
    expectNoSpeech(none, {std::span<const float>()});
    // Removing fewer than 8,000 samples keeps the recording whole, even when every chunk is empty.
    EXPECT_EQ(SpeechSamples::keepSpeech(short_, {std::span<const float>(short_).subspan(0, 0)}), std::nullopt);
}

// ---- the service with a scripted detector ----

class VoiceActivityServiceTest : public testing::Test {
protected:
    // Declared before `service`, so the factory it hands out exists when the trimmer is built and
    // is destroyed after it.
    ScriptedFactory detector;
    std::shared_ptr<Cancellation> cancellation = std::make_shared<Cancellation>();
    VoiceActivityTrimmer service{"/profile/vad-models", detector.factory()};
};

TEST_F(VoiceActivityServiceTest, ChunksOf4096WithOneProgressLine) {
    struct Case {
        std::size_t count;
        std::vector<std::size_t> chunkSizes;
        bool tooShortForSpeech;
    };
    const Case cases[] = {
        {10000, {4096, 4096, 1808}, false},
        {1, {1}, true},  // one sample is shorter than the shortest speech
        {8192, {4096, 4096}, false},
        {4097, {4096, 1}, false},
    };
    for (const auto& c : cases) {
        detector.log->chunkSizes.clear();
        // The count is taken before each call, so every call must start exactly one new stream,
        // even one that ends in noSpeech.
        const int streams = detector.log->streamsStarted;
        test::StandardErrorCapture stderrCapture;
        try {
            const std::vector<float> samples = ramp(c.count);
            const auto outcome = service.process(samples, cancellation);
            EXPECT_FALSE(c.tooShortForSpeech) << c.count;
            EXPECT_FALSE(outcome.unavailable);
            EXPECT_EQ(&outcome.samplesFor(samples), &samples) << "all speech keeps the recording as it is";
        } catch (const EngineError& error) {
            EXPECT_TRUE(c.tooShortForSpeech) << c.count;
            EXPECT_EQ(error.code(), EngineError::noSpeech);
        }
        EXPECT_EQ(detector.log->chunkSizes, c.chunkSizes) << c.count;
        // Exactly one progress line per call, however many chunks were processed.
        EXPECT_EQ(stderrCapture.count("VAD_CHUNK_PROCESSED"), 1u) << c.count;
        EXPECT_EQ(detector.log->streamsStarted, streams + 1) << "a fresh stream per recording";
    }
    // Four calls, including one that threw noSpeech, share a single detector.
    EXPECT_EQ(detector.log->created, 1) << "the detector is created once and kept";
}

TEST_F(VoiceActivityServiceTest, ZeroSamplesProcessNoChunkAndHaveNoSpeech) {
    test::StandardErrorCapture stderrCapture;
    try {
        // An empty recording is noSpeech before any chunk is scored or any line is written.
        service.process({}, cancellation);
        ADD_FAILURE() << "expected noSpeech";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.code(), EngineError::noSpeech);
    }
    EXPECT_TRUE(detector.log->chunkSizes.empty());
    EXPECT_EQ(stderrCapture.count("VAD_CHUNK_PROCESSED"), 0u);
    EXPECT_EQ(stderrCapture.text().find("VAD_SAMPLES"), std::string::npos);
}

TEST_F(VoiceActivityServiceTest, KeepsTheSpeechAndReportsTheCounts) {
    // 30 chunks; speech in chunks 10 to 14 only.
    detector.script = [](std::size_t i) { return i >= 10 && i < 15 ? 0.99f : 0.01f; };
    const std::vector<float> samples = ramp(30 * C);
    test::StandardErrorCapture stderrCapture;
    const auto outcome = service.process(samples, cancellation);
    // Worked numbers: speech spans chunks 10 to 14, so 10C − 1920 = 39,040 through 15C + 1920 =
    // 63,360 is kept, 24,320 samples, which removes far more than 8,000 and yields a copy.
    const std::size_t first = 10 * C - kPad;
    const std::size_t last = 15 * C + kPad;
    EXPECT_FALSE(outcome.unavailable);
    EXPECT_EQ(outcome.keptSpeech, std::vector<float>(samples.begin() + first, samples.begin() + last));
    // The line reports the input count, then the kept count.
    EXPECT_EQ(stderrCapture.count("VAD_SAMPLES:" + std::to_string(samples.size()) + ":" + std::to_string(last - first)),
              1u);
}

// The service segments with the settings the table above shows; here its thresholds at their edges
// (speech starts at 0.85; a silence only below 0.85 - 0.15) and its minimum silence.
TEST_F(VoiceActivityServiceTest, SpeechStartsAtTheSpeechThresholdAndEndsBelowTheNegativeThreshold) {
    // Probabilities by chunk: `speech` for chunks 10 to 14, `after` for 15 to 19, 0.01 elsewhere
    // except chunks `resume` (none when empty), which are speech again.
    struct Case {
        const char* name;
        float speech;
        float after;
        std::pair<std::size_t, std::size_t> resume;
        std::optional<SampleSpan> kept;
    };
    const Case cases[] = {
        {"just below the speech threshold", 0.84f, 0.01f, {}, std::nullopt},
        {"at the speech threshold", 0.86f, 0.01f, {}, SampleSpan{10 * C - kPad, 15 * C + kPad}},
        {"above the negative threshold continues", 0.99f, 0.71f, {}, SampleSpan{10 * C - kPad, 20 * C + kPad}},
        {"below the negative threshold ends", 0.99f, 0.69f, {}, SampleSpan{10 * C - kPad, 15 * C + kPad}},
        // Two silent chunks (0.512 s) are shorter than the minimum silence (0.75 s): one segment.
        {"a short pause stays inside", 0.99f, 0.01f, {17, 23}, SampleSpan{10 * C - kPad, 23 * C + kPad}},
    };
    const Case* current = nullptr;  // the detector is made once, with the script it finds then
    // The script reads the case through `current`, so the one detector made on the first call
    // follows every case.
    detector.script = [&](std::size_t i) {
        const Case& c = *current;
        if (i >= c.resume.first && i < c.resume.second) return 0.99f;
        return i >= 10 && i < 15 ? c.speech : i >= 15 && i < 20 ? c.after : 0.01f;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        // Forty chunks give room for speech at chunks 10 to 22 with its padding on both sides.
        const std::vector<float> samples = ramp(40 * C);
        test::StandardErrorCapture stderrCapture;
        try {
            const auto outcome = service.process(samples, cancellation);
            ASSERT_TRUE(c.kept.has_value()) << "speech found";
            EXPECT_EQ(outcome.keptSpeech,
                      std::vector<float>(samples.begin() + c.kept->start, samples.begin() + c.kept->end));
        } catch (const EngineError& error) {
            EXPECT_FALSE(c.kept.has_value()) << "no speech found";
            EXPECT_EQ(error.code(), EngineError::noSpeech);
        }
    }
}

TEST_F(VoiceActivityServiceTest, NoSpeechIsAnErrorWithoutSampleLine) {
    // A detector that hears nothing is a noSpeech error, not an unavailable detector.
    detector.script = [](std::size_t) { return 0.0f; };
    test::StandardErrorCapture stderrCapture;
    try {
        service.process(ramp(48000), cancellation);
        ADD_FAILURE() << "expected noSpeech";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.code(), EngineError::noSpeech);
    }
    EXPECT_EQ(stderrCapture.text().find("VAD_SAMPLES"), std::string::npos);
    EXPECT_EQ(stderrCapture.count("VAD_UNAVAILABLE"), 0u);
}

TEST_F(VoiceActivityServiceTest, UnavailableDetectorPassesTheSamplesOnAndIsTriedAgain) {
    // Each call tries to create the detector again: two failures make `created` 2, and the first
    // success after the model appears makes it 3.
    detector.failCreation = true;
    const std::vector<float> samples = ramp(20000);
    {
        test::StandardErrorCapture stderrCapture;
        const auto outcome = service.process(samples, cancellation);
        EXPECT_TRUE(outcome.unavailable);
        // While unavailable, the caller's own vector is passed on untouched.
        EXPECT_EQ(&outcome.samplesFor(samples), &samples);
        EXPECT_EQ(stderrCapture.count("VAD_UNAVAILABLE"), 1u);
        EXPECT_EQ(stderrCapture.count("VAD_CHUNK_PROCESSED"), 0u);
    }
    {
        test::StandardErrorCapture stderrCapture;
        EXPECT_TRUE(service.process(samples, cancellation).unavailable);
        EXPECT_EQ(stderrCapture.count("VAD_UNAVAILABLE"), 1u);
    }
    EXPECT_EQ(detector.log->created, 2);
    detector.failCreation = false;  // the model has appeared
    const auto outcome = service.process(samples, cancellation);
    EXPECT_FALSE(outcome.unavailable);
    EXPECT_EQ(detector.log->created, 3);
}

TEST_F(VoiceActivityServiceTest, ChunkFailureDropsTheDetector) {
    int calls = 0;
    // `calls` is shared by reference with every copy of the script, so only the first recording's
    // second chunk (index 1) fails and the replacement detector never throws.
    detector.script = [&](std::size_t i) -> float {
        ++calls;
        if (calls == 2 && i == 1) throw VoiceActivityError("compute failed");
        return 1.0f;
    };
    const std::vector<float> samples = ramp(10000);
    test::StandardErrorCapture stderrCapture;
    // A failure while scoring reports the recording as unavailable and drops the detector; the
    // next call makes a new one.
    const auto failed = service.process(samples, cancellation);
    EXPECT_TRUE(failed.unavailable);
    EXPECT_EQ(&failed.samplesFor(samples), &samples);
    EXPECT_EQ(stderrCapture.count("VAD_UNAVAILABLE"), 1u);
    EXPECT_FALSE(service.process(samples, cancellation).unavailable);
    EXPECT_EQ(detector.log->created, 2);
}

TEST_F(VoiceActivityServiceTest, UnloadDropsTheDetector) {
    service.process(ramp(5000), cancellation);
    // Unloading discards the detector, so the following call has to create it again.
    service.unload();
    service.process(ramp(5000), cancellation);
    EXPECT_EQ(detector.log->created, 2);
}

TEST_F(VoiceActivityServiceTest, CancelledBeforeTouchesNothing) {
    // An already-cancelled token throws before the detector is even created.
    cancellation->cancel();
    EXPECT_THROW(service.process(ramp(10000), cancellation), CancellationError);
    EXPECT_EQ(detector.log->created, 0);
}

TEST_F(VoiceActivityServiceTest, CancelledDuringStopsAtTheNextChunkAndKeepsTheDetector) {
    detector.script = [&](std::size_t i) {
        // Cancelling inside chunk 1 lets that chunk finish; the check before chunk 2 then throws,
        // so exactly two chunks are scored.
        if (i == 1) cancellation->cancel();
        return 1.0f;
    };
    EXPECT_THROW(service.process(ramp(10 * C), cancellation), CancellationError);
    EXPECT_EQ(detector.log->chunkSizes.size(), 2u);
    detector.script = [](std::size_t) { return 1.0f; };
    auto fresh = std::make_shared<Cancellation>();
    // A fresh token reuses the existing detector, so cancellation does not drop it.
    EXPECT_FALSE(service.process(ramp(C), fresh).unavailable);
    EXPECT_EQ(detector.log->created, 1);
    // The action was removed when the call ended: a later cancel does not reach this service.
    cancellation->cancel();
}

TEST_F(VoiceActivityServiceTest, CancelledThenDetectorFailureIsStillCancelled) {
    detector.script = [&](std::size_t) -> float {
        // Cancellation wins over the detector's failure: the call throws CancellationError and
        // writes no unavailable line.
        cancellation->cancel();
        throw VoiceActivityError("compute failed");
    };
    test::StandardErrorCapture stderrCapture;
    EXPECT_THROW(service.process(ramp(10000), cancellation), CancellationError);
    EXPECT_EQ(stderrCapture.count("VAD_UNAVAILABLE"), 0u);
}

TEST_F(VoiceActivityServiceTest, CancelledAfterTheLastCheckStillThrows) {
    // Cancelled while the last chunk runs: segmentation is skipped and the call is cancelled.
    detector.script = [&](std::size_t i) {
        // Chunk 2 is the last of three, so the cancel arrives after the loop's last check and must
        // still stop the call before segmentation.
        if (i == 2) cancellation->cancel();
        return 1.0f;
    };
    test::StandardErrorCapture stderrCapture;
    EXPECT_THROW(service.process(ramp(3 * C), cancellation), CancellationError);
    EXPECT_EQ(stderrCapture.text().find("VAD_SAMPLES"), std::string::npos);
}

// The cancel action runs on the cancelling thread while the trimming holds the service; it
// must only raise the flag, never wait for the service.
TEST(VoiceActivityServiceConcurrencyTest, CancelFromAnotherThreadStopsTheTrimming) {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool cancelReturned = false;
    ScriptedFactory detector;
    // Every chunk blocks until the main thread has returned from cancel(), so a cancel that waited
    // for the trimming would stall until the 10-second bound ran out.
    detector.script = [&](std::size_t) {
        std::unique_lock lock(mutex);
        started = true;
        changed.notify_all();
        // Each chunk waits until the canceller is through (bounded, so a fault cannot hang).
        changed.wait_for(lock, 10s, [&] { return cancelReturned; });
        return 1.0f;
    };
    VoiceActivityTrimmer service("/profile/vad-models", detector.factory());
    auto cancellation = std::make_shared<Cancellation>();
    // The trimming runs on another thread over 100 chunks, enough for the cancel to land while it
    // is under way.
    auto run = std::async(std::launch::async, [&] { return service.process(ramp(100 * C), cancellation); });
    {
        std::unique_lock lock(mutex);
        // Cancelling only after the first chunk has started ensures that the trimming is running
        // when cancel() is called.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started; }));
    }
    cancellation->cancel();
    {
        std::lock_guard lock(mutex);
        cancelReturned = true;
    }
    changed.notify_all();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(run.get(), CancellationError);
    // Fewer than 100 scored chunks shows the loop stopped early instead of finishing and then
    // throwing.
    EXPECT_LT(detector.log->chunkSizes.size(), 100u);
}
