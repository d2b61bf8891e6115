/*
 * Checks that the whisper.cpp pipeline neither deadlocks nor breaks when other code uses it during
 * a decode. In the first test, a segment seeker and a progress callback call back into the
 * pipeline and its tokenizer. In the second, another thread tokenizes and then unloads the models
 * mid-decode. Both tests load a small generated model from a temporary folder and feed it a 440 Hz
 * tone. endsInTime runs the first decode on a detached thread, so a deadlock fails the test after
 * the deadline instead of hanging the suite.
 */
#include "Norvel2Engine/Sibilo/WhisperCppPipeline.h"
#include "TemporaryFolder.h"
#include "TestModels/WhisperTestModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace norvel2;
namespace fs = std::filesystem;

namespace {

// The upper bound for any single decode in these tests; past it, the run counts as stuck.
constexpr auto decodeDeadline = std::chrono::seconds(60);

std::vector<float> sineTone(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        // A 440 Hz tone at a 16 kHz rate and amplitude 0.3, so 640'000 samples are 40 s.
        samples[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16'000.0));
    }
    return samples;
}

std::shared_ptr<WhisperPipeline> loadPipeline(const test::TemporaryFolder& folder) {
    WhisperModelOptions options;
    // A short text context keeps decodes of the generated model brief.
    options.textContext = 64;
    writeWhisperModel(folder.path() / WhisperCppPipeline::modelFileName, options);
    // One compute thread: ggml's threads spin and the tests share the machine.
    return WhisperCppPipeline::load(folder.path().string(), fs::path(NORVEL2_SOURCE_DIR), 1);
}

// A seeker that does what a real one may: tokenizes and asks the pipeline about its model.
class TokenizingSeeker final : public SegmentSeeker {
public:
    explicit TokenizingSeeker(const WhisperPipeline& pipeline) : pipeline_(pipeline) {}
    std::atomic<int> calls{0};
    std::atomic<bool> tokenized{false};

    // Runs on the decoding thread, while the test reads the counters from its own thread; that is
    // why they are atomic.
    SeekAnswer findSeekPointAndSegments(const SeekQuery& query) override {
        ++calls;
        // Sets tokenized only when the query carried a tokenizer and it produced ids, proving that
        // tokenizing from inside the decode went through.
        if (query.tokenizer && !query.tokenizer->encode(" Anna, Zürich").empty()) tokenized = true;
        EXPECT_GT(pipeline_.maximumTokenContext(), 0);
        EXPECT_TRUE(pipeline_.segmentSeeker());
        // Delegates to the default seeker, so the decode results match those without this wrapper.
        return inner_.findSeekPointAndSegments(query);
    }
    std::vector<WhisperSegment> addWordTimestamps(std::vector<WhisperSegment> segments,
                                                  const DecodingOptions& options) override {
        return inner_.addWordTimestamps(std::move(segments), options);
    }

private:
    const WhisperPipeline& pipeline_;
    DefaultSegmentSeeker inner_;
};

// Runs work on its own thread and says whether it ended before the decodeDeadline. A deadlocked
// run is left behind (it cannot be joined) and fails the test instead of hanging it.
template <typename Work>
bool endsInTime(Work work) {
    // The promise is shared and the work is moved into the thread, so both outlive this function
    // if the thread is abandoned after a timeout.
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread([done, work = std::move(work)]() mutable {
        work();
        done->set_value();
    }).detach();
    // True only if the work finished within decodeDeadline; on false the thread keeps running
    // unjoined.
    return ended.wait_for(decodeDeadline) == std::future_status::ready;
}

}  // namespace

TEST(SibiloWhisperCppConcurrencyTest, SeekerAndProgressMayTokenizeWhileDecoding) {
    test::TemporaryFolder folder;
    const auto pipeline = loadPipeline(folder);
    const auto seeker = std::make_shared<TokenizingSeeker>(*pipeline);
    pipeline->setSegmentSeeker(seeker);
    const auto tokenizer = pipeline->tokenizer();

    // The flag and results live on the heap and are captured by value, so an abandoned thread
    // never writes into this test's stack frame.
    auto progressTokenized = std::make_shared<std::atomic<bool>>(false);
    auto results = std::make_shared<std::vector<TranscriptionResult>>();
    const bool ended = endsInTime([=] {
        *results = pipeline
                       ->transcribe(sineTone(640'000), DecodingOptions::recognition(std::string("de"), 32),
                                    [&](const TranscriptionProgress&) {
                                        if (!tokenizer->encode("Kubernetes").empty()) *progressTokenized = true;
                                        // The callback re-enters the pipeline. Its boolean answer
                                        // decides whether decoding goes on, and the test expects
                                        // one complete result.
                                        return pipeline->isMultilingual();
                                    })
                       .results;
    });
    ASSERT_TRUE(ended) << "a seeker or progress callback that tokenizes must not deadlock the decode";
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ(seeker->calls, 2) << "40 s are two windows";
    EXPECT_TRUE(seeker->tokenized);
    EXPECT_TRUE(*progressTokenized);
}

TEST(SibiloWhisperCppConcurrencyTest, TokenizingAndUnloadingMeanwhileLeaveTheDecodeWhole) {
    test::TemporaryFolder folder;
    const auto pipeline = loadPipeline(folder);
    const auto tokenizer = pipeline->tokenizer();

    std::atomic<bool> finished{false};
    // Set on the first progress report, or after the decode if no report came, so the main
    // thread's wait always ends.
    std::promise<void> firstReport;
    std::thread decoder([&] {
        bool reported = false;
        // A WhisperPipelineError here would mean the unload aborted the running decode, which
        // counts as a failure.
        try {
            pipeline->transcribe(sineTone(480'000), DecodingOptions::recognition(std::string("de"), 32),
                                 [&](const TranscriptionProgress&) {
                                     if (!reported) {
                                         reported = true;
                                         firstReport.set_value();
                                     }
                                     return true;
                                 });
        } catch (const WhisperPipelineError&) {
            ADD_FAILURE() << "a decode already under way ends normally";
        }
        if (!reported) firstReport.set_value();
        finished = true;
    });
    // Another thread tokenizes while the decode runs, then the model is unloaded under it.
    ASSERT_EQ(firstReport.get_future().wait_for(decodeDeadline), std::future_status::ready);
    // Twenty encodes from this thread, while the decoder is mid-run, must each return ids.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(tokenizer->encode(" Anna").empty());
    // Unloads while the decode may still be running. That decode must finish normally, and only
    // later calls must fail.
    pipeline->unloadModels();
    EXPECT_TRUE(tokenizer->encode(" Anna").empty()) << "the unloaded model tokenizes nothing";
    decoder.join();
    EXPECT_TRUE(finished);
    // After the unload, a new transcribe call is refused with WhisperPipelineError even with
    // default options.
    EXPECT_THROW(pipeline->transcribe(sineTone(16'000), {}, {}), WhisperPipelineError);
}
