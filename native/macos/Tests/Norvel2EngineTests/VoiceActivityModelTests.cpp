/*
 * Exercises the Silero speech detector and the VoiceActivityTrimmer built on it, using synthetic
 * model files that writeSileroVadModel places in a temporary profile's vad-models folder. Each
 * test writes a model with a chosen speech decision and seed, runs the trimmer or the detector
 * directly, and checks the outcome together with the diagnostic lines captured from standard
 * error. Covered are pass-through when everything is speech, the noSpeech error, missing and
 * damaged files reported as unavailable and retried, a fresh stream state per recording, and
 * bit-exact agreement with the whisper library loading the same file.
 */
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"
#include "Norvel2Engine/VoiceActivity/VoiceActivityTrimmer.h"
#include "StandardErrorCapture.h"
#include "TemporaryFolder.h"
#include "TestModels/SileroVadTestModel.h"

#include <gtest/gtest.h>

#include <whisper.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace norvel2;

namespace {

// The fixed seed makes the samples repeatable, so runs given the same seed see identical input and
// runs given different seeds see different input.
std::vector<float> noise(std::size_t count, unsigned seed = 7) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::vector<float> samples(count);
    for (auto& s : samples) s = value(generator);
    return samples;
}

std::vector<unsigned char> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class VoiceActivityModelTest : public testing::Test {
protected:
    std::filesystem::path folder() const { return root_ / "vad-models"; }
    std::filesystem::path modelPath() const { return folder() / SileroVadModel::kSileroModelFileName; }

    // The folder is created first so the model file can be written into it; `seed` selects the
    // random weights and `decision` what the model reports.
    void writeModel(SpeechDecision decision, uint64_t seed = 1) {
        std::filesystem::create_directories(folder());
        writeSileroVadModel(modelPath(), {.seed = seed, .decision = decision});
    }

    test::TemporaryFolder root_{"vad"};
    // A cancellation that is never triggered, shared by every process call in a test.
    std::shared_ptr<Cancellation> cancellation_ = std::make_shared<Cancellation>();
};

}  // namespace

TEST_F(VoiceActivityModelTest, AlwaysSpeechKeepsEverything) {
    writeModel(SpeechDecision::alwaysSpeech);
    VoiceActivityTrimmer service(folder());
    const std::vector<float> samples = noise(48000);
    // Capture begins after the model is written and the trimmer built, so only lines written by
    // process are counted.
    test::StandardErrorCapture stderrCapture;
    const auto outcome = service.process(samples, cancellation_);
    EXPECT_FALSE(outcome.unavailable);
    // Comparing addresses checks that samplesFor hands back the caller's own vector, with no copy,
    // when nothing is trimmed.
    EXPECT_EQ(&outcome.samplesFor(samples), &samples);
    EXPECT_EQ(stderrCapture.count("VAD_CHUNK_PROCESSED"), 1u);
    EXPECT_EQ(stderrCapture.count("VAD_SAMPLES:48000:48000"), 1u);
    // Nothing but our own lines: the library's log is silenced.
    EXPECT_EQ(stderrCapture.text(), "VAD_CHUNK_PROCESSED\nVAD_SAMPLES:48000:48000\n");
}

TEST_F(VoiceActivityModelTest, NeverSpeechReportsNoSpeech) {
    writeModel(SpeechDecision::neverSpeech);
    VoiceActivityTrimmer service(folder());
    test::StandardErrorCapture stderrCapture;
    try {
        // With a model that never hears speech, process throws noSpeech instead of returning an
        // outcome.
        service.process(noise(48000), cancellation_);
        ADD_FAILURE() << "expected noSpeech";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.code(), EngineError::noSpeech);
    }
    EXPECT_EQ(stderrCapture.count("VAD_UNAVAILABLE"), 0u);
    // No samples line is written when nothing is kept.
    EXPECT_EQ(stderrCapture.text().find("VAD_SAMPLES"), std::string::npos);
}

TEST_F(VoiceActivityModelTest, MissingModelIsUnavailableAndTriedAgainOnTheNextCall) {
    // The trimmer is built before any model file exists; the second call shows that a failed load
    // is not remembered and the same object loads the file once it appears.
    VoiceActivityTrimmer service(folder());
    const std::vector<float> samples = noise(20000);
    {
        test::StandardErrorCapture stderrCapture;
        const auto outcome = service.process(samples, cancellation_);
        EXPECT_TRUE(outcome.unavailable);
        EXPECT_EQ(&outcome.samplesFor(samples), &samples);
        EXPECT_EQ(stderrCapture.count("VAD_UNAVAILABLE"), 1u);
    }
    writeModel(SpeechDecision::alwaysSpeech);
    const auto outcome = service.process(samples, cancellation_);
    EXPECT_FALSE(outcome.unavailable);
    EXPECT_EQ(&outcome.samplesFor(samples), &samples);
}

TEST_F(VoiceActivityModelTest, DamagedModelFilesAreUnavailableNotACrash) {
    writeModel(SpeechDecision::alwaysSpeech);
    const std::vector<unsigned char> good = readFile(modelPath());
    // An empty problem string means the file is valid; the unaltered file must pass before each
    // damaged copy is checked against it.
    ASSERT_EQ(sileroModelProblem(good), "");

    // Copies the valid file and overwrites four bytes at `offset` with `value` in host byte order.
    auto withInt = [&](std::size_t offset, int32_t value) {
        std::vector<unsigned char> bytes = good;
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return bytes;
    };
    // Header layout: magic, type length, "silero-16k", version ×3, window, context, layer count.
    constexpr std::size_t typeLength = 4, window = 4 + 4 + 10 + 12, layers = window + 8;
    // The header ends at 38 + 4 + 48 + 16 = 106 bytes, where the first tensor's dimension count
    // begins.
    constexpr std::size_t header = layers + 4 + 4 * 12 + 16;
    constexpr std::size_t firstTensor = header;  // dimension count of the first tensor
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    // A valid file followed by three extra bytes must be rejected as well, so the loader has to
    // notice input left over after the last tensor.
    std::vector<unsigned char> trailing = good;
    trailing.insert(trailing.end(), {1, 2, 3});
    const Case cases[] = {
        {"empty", {}},
        {"wrong magic", withInt(0, 0x12345678)},
        {"negative type length", withInt(typeLength, -5)},
        {"other window", withInt(window, 1024)},
        {"huge layer count", withInt(layers, 1 << 30)},
        {"too many dimensions", withInt(firstTensor, 9)},
        {"negative name length", withInt(firstTensor + 4, -1)},
        {"header only, no tensors", {good.begin(), good.begin() + header}},
        {"truncated in the weights", {good.begin(), good.begin() + good.size() / 2}},
        {"one byte short", {good.begin(), good.end() - 1}},
        {"trailing bytes", trailing},
    };
    // One trimmer serves every case; because an unavailable result is never cached, each damaged
    // file is read afresh on the next process call.
    VoiceActivityTrimmer service(folder());
    const std::vector<float> samples = noise(10000);
    for (const auto& c : cases) {
        EXPECT_NE(sileroModelProblem(c.bytes), "") << c.name;
        writeFile(modelPath(), c.bytes);
        test::StandardErrorCapture stderrCapture;
        const auto outcome = service.process(samples, cancellation_);
        EXPECT_TRUE(outcome.unavailable) << c.name;
        EXPECT_EQ(&outcome.samplesFor(samples), &samples) << c.name;
        // The whole of standard error must be this single line, so nothing the loader or the
        // library prints on a bad file may leak through.
        EXPECT_EQ(stderrCapture.text(), "VAD_UNAVAILABLE\n") << c.name;
    }
}

TEST_F(VoiceActivityModelTest, EveryRecordingStartsFromAFreshStreamState) {
    writeModel(SpeechDecision::random, 3);
    // The detector is driven directly with random weights, so its scores depend on the recurrent
    // state carried from chunk to chunk.
    auto detector = SileroVadModel::create({}, folder());
    const std::vector<float> first = noise(3 * 4096, 1);
    const std::vector<float> other = noise(3 * 4096, 2);
    auto run = [&](const std::vector<float>& samples) {
        // Each run starts with resetStream and feeds three 4096-sample chunks; running `other` in
        // between must leave the scores for `first` unchanged, which holds only if the reset
        // clears all carried state.
        detector->resetStream();
        std::vector<float> probabilities;
        for (std::size_t start = 0; start < samples.size(); start += 4096) {
            probabilities.push_back(detector->processChunk(std::span<const float>(samples).subspan(start, 4096)));
        }
        return probabilities;
    };
    const std::vector<float> before = run(first);
    for (float p : before) {
        EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
    }
    run(other);
    EXPECT_EQ(run(first), before);
}

// The model reads its file through its own buffered reader; any byte it handed over wrongly (a
// weight shifted across a buffer boundary, a header served twice) changes what the network
// computes. Random weights make every tensor count, so the scores must equal, bit for bit,
// those of the same file loaded by the library itself.
TEST_F(VoiceActivityModelTest, ScoresExactlyAsTheLibraryLoadingTheFileItself) {
    writeModel(SpeechDecision::random, 5);
    // Twelve whole chunks plus a 1,000-sample tail, so the thirteenth chunk is partial.
    const std::vector<float> samples = noise(12 * 4096 + 1000, 4);
    const auto chunkOf = [&](std::size_t start) {
        // Clamps the last chunk to what remains: at start 49,152 it is min(4096, 1000) = 1000
        // samples.
        return std::span<const float>(samples).subspan(start, std::min<std::size_t>(4096, samples.size() - start));
    };

    auto detector = SileroVadModel::create({}, folder());
    detector->resetStream();
    std::vector<float> loaded;
    for (std::size_t start = 0; start < samples.size(); start += 4096)
        loaded.push_back(detector->processChunk(chunkOf(start)));

    whisper_vad_context_params params = whisper_vad_default_context_params();
    // One thread and no GPU keep the library's direct run on the CPU.
    params.n_threads = 1;
    params.use_gpu = false;
    whisper_vad_context* direct = whisper_vad_init_from_file_with_params(modelPath().c_str(), params);
    ASSERT_NE(direct, nullptr);
    // A single reset followed by the no-reset call carries state across chunks the way
    // processChunk does after resetStream.
    whisper_vad_reset_state(direct);
    std::vector<float> expected;
    for (std::size_t start = 0; start < samples.size(); start += 4096) {
        const std::span<const float> chunk = chunkOf(start);
        ASSERT_TRUE(whisper_vad_detect_speech_no_reset(direct, chunk.data(), static_cast<int>(chunk.size())));
        const float* probabilities = whisper_vad_probs(direct);
        // The expected score for a chunk is the highest of the library's per-window probabilities,
        // so processChunk must return exactly that maximum.
        expected.push_back(*std::max_element(probabilities, probabilities + whisper_vad_n_probs(direct)));
    }
    whisper_vad_free(direct);

    EXPECT_EQ(loaded, expected);
    // Scores that vary show the weights at work rather than a saturated output.
    EXPECT_NE(*std::min_element(expected.begin(), expected.end()), *std::max_element(expected.begin(), expected.end()));
}
