/*
 * Tests the vocabulary boost for a CTC recognizer, moving from the smallest parts to the whole.
 * The keyword spotter scores a token sequence against per-frame log-probabilities. The rescorer
 * swaps transcript words for vocabulary terms only when frames and text both support it. The piece
 * tokenizer turns words into ids. The booster loads the CTC model lazily, caches one rescorer per
 * exact list and reports failures on standard error. PreloadedValue shares one load among threads.
 * The simulated model derives frames from a spoken string, so each case fixes what the acoustics
 * hold, while gates, holds and `eventually` polling order the threaded steps.
 */
#include "Norvel2Engine/Parakeet/CtcFolderModelLoader.h"
#include "Norvel2Engine/Parakeet/ParakeetVocabularyBooster.h"
#include "ParakeetTestSupport.h"
#include "StandardErrorCapture.h"

#include <gtest/gtest.h>

#include <future>

namespace norvel2 {
namespace {

using test::LetterTokenizer;
using test::SimulatedCtcLoader;
using test::SimulatedCtcModel;

// --- Spotting on the simulated model -------------------------------------------------------

TEST(ParakeetCtcSpottingTest, BestMatchFindsTheSpokenTermAndItsFrames) {
    const CtcFrames frames = SimulatedCtcModel::framesFor("we met nvidia today");
    const LetterTokenizer tokenizer;
    // Index of the final frame, so the window [0, last] covers the whole recording; it assumes the
    // spoken text yields at least one frame.
    const std::size_t last = frames.logProbabilities.size() - 1;
    const struct {
        std::string term;
        bool strong;  // every token on its own frames
    } cases[] = {
        {"nvidia", true},  {"today", true}, {"met", true}, {"nvidea", false},  // one letter the recording does not hold
        {"banana", false}, {"ww", false},  // a doubled letter needs a blank between its two frames runs
    };
    for (const auto& c : cases) {
        // 26 is passed as the blank token id, the same id the fixture below checks on the
        // booster's spotter; every case searches the whole recording.
        const auto match = CtcKeywordSpotter::bestMatch(frames, tokenizer.encode(c.term), 26, 0, last);
        ASSERT_TRUE(match) << c.term;
        // Mean log-probability per frame of the matched span; for nvidia's 10 frames (14 to 23), a
        // strong match needs a score above 10 · log(0.9) ≈ -1.05.
        const double perFrame = match->score / double(match->endFrame - match->startFrame + 1);
        if (c.strong) {
            EXPECT_GT(perFrame, std::log(0.9)) << c.term;
            // For a term spoken exactly, the best alignment must score like the frame-wise greedy
            // path over the same span, within 1e-4.
            EXPECT_NEAR(match->score, CtcKeywordSpotter::greedyScore(frames, match->startFrame, match->endFrame), 1e-4)
                << c.term;
        } else {
            // Weak cases still return a match, since bestMatch answers with the best span it
            // finds, but its total stays below -6.
            EXPECT_LT(match->score, -6.0) << c.term;
        }
    }
    // "nvidia" is spoken on frames 13 to 24; the tightest path uses one frame of its first and
    // of its last letter.
    const auto nvidia = CtcKeywordSpotter::bestMatch(frames, tokenizer.encode("nvidia"), 26, 0, last);
    // Tightest span is 14 to 23, one frame inside each end of the spoken 13 to 24.
    EXPECT_EQ(nvidia->startFrame, 14u);
    EXPECT_EQ(nvidia->endFrame, 23u);
    // Outside the window where it was spoken the term is weak.
    const auto early = CtcKeywordSpotter::bestMatch(frames, tokenizer.encode("nvidia"), 26, 0, 12);
    ASSERT_TRUE(early);
    EXPECT_LT(early->score, -30.0);

    // Edge inputs give no match: an empty token list, empty frames, or a window that starts past
    // the last frame.
    EXPECT_FALSE(CtcKeywordSpotter::bestMatch(frames, {}, 26, 0, last));
    EXPECT_FALSE(CtcKeywordSpotter::bestMatch(CtcFrames{}, {1}, 26, 0, 0));
    EXPECT_FALSE(CtcKeywordSpotter::bestMatch(frames, {1}, 26, last + 1, last + 5));
}

// --- Rescoring on the simulated model -------------------------------------------------------

struct RescoreCase {
    std::string name;
    // Drives the simulated frames, while transcript is the text being rescored; test::timingsFor
    // derives per-word timings from both.
    std::string spoken;
    std::string transcript;
    std::vector<std::string> vocabulary;
    std::string expected;  // equal to transcript: not modified
};

// For every case the text must equal expected, modified must be set exactly when it differs, and a
// changed case holds exactly one replacement, even when two words merge into one term.
TEST(ParakeetCtcRescoringTest, ReplacesWordsOnlyWithAcousticAndTextualEvidence) {
    const std::vector<RescoreCase> cases = {
        {"misheard word", "we met nvidia today", "we met invidia today", {"Nvidia"}, "we met Nvidia today"},
        {"punctuation stays", "we met nvidia today", "we met invidia, today", {"Nvidia"}, "we met Nvidia, today"},
        {"two words become one term", "we use openai now", "we use open ai now", {"OpenAI"}, "we use OpenAI now"},
        {"already the term", "we met nvidia today", "we met Nvidia today", {"Nvidia"}, "we met Nvidia today"},
        {"acoustics do not hold the term",
         "we met banana today",
         "we met invidia today",
         {"Nvidia"},
         "we met invidia today"},
        {"text too far from the term", "we met nvidia today", "we met banana today", {"Nvidia"}, "we met banana today"},
        {"term too short", "we met ai today", "we met ei today", {"AI"}, "we met ei today"},
        {"term spoken elsewhere in the recording",
         "nvidia met us today",
         "we met invidia today",
         {"Nvidia"},
         "we met invidia today"},
        {"best of two terms",
         "we met nvidia today",
         "we met invidia today",
         {"Nvidium", "Nvidia"},
         "we met Nvidia today"},
    };
    const LetterTokenizer tokenizer;
    for (const auto& c : cases) {
        CustomVocabularyContext context;
        for (const auto& word : c.vocabulary) context.terms.push_back(VocabularyTerm{word, tokenizer.encode(word)});
        // A fresh model, spotter and rescorer per case, so no frames or terms carry over between
        // cases.
        auto model = std::make_shared<SimulatedCtcModel>(c.spoken);
        auto spotter = std::make_shared<CtcKeywordSpotter>(model, model->vocabularySize());
        VocabularyRescorer rescorer(spotter, context, VocabularyRescorerConfig{}, "/vocabulary");
        // Frames are computed once and then handed to rescore together with their own frame
        // duration.
        const CtcFrames frames = spotter->spot({}, context, std::nullopt, {});
        const auto output =
            rescorer.rescore(c.transcript, test::timingsFor(c.spoken, c.transcript), frames, frames.frameDuration,
                             ParakeetVocabularyBooster::contextBiasingWeight, ParakeetVocabularyBooster::margin, 0.8);
        EXPECT_EQ(output.text, c.expected) << c.name;
        EXPECT_EQ(output.modified, c.expected != c.transcript) << c.name;
        EXPECT_EQ(output.replacements.size(), c.expected != c.transcript ? 1u : 0u) << c.name;
    }
}

TEST(ParakeetCtcRescoringTest, WordsWithoutMatchingTimingsStayUnchanged) {
    const LetterTokenizer tokenizer;
    CustomVocabularyContext context;
    context.terms.push_back(VocabularyTerm{"Nvidia", tokenizer.encode("Nvidia")});
    auto model = std::make_shared<SimulatedCtcModel>("we met nvidia today");
    auto spotter = std::make_shared<CtcKeywordSpotter>(model, 26);
    VocabularyRescorer rescorer(spotter, context, {}, "/vocabulary");
    const CtcFrames frames = model->logProbabilities({}, {});
    auto timings = test::timingsFor("we met nvidia today", "we met invidia today");
    // Dropping the timing of "today" leaves four words with three timings; the rescorer then
    // changes nothing, not even "invidia", whose timing is still present.
    timings.pop_back();
    // Weight 4.5 and margin 0.5 are given directly here rather than taken from the booster
    // constants.
    const auto output = rescorer.rescore("we met invidia today", timings, frames, frames.frameDuration, 4.5, 0.5, 0.8);
    EXPECT_FALSE(output.modified);
    EXPECT_EQ(output.text, "we met invidia today");
}

TEST(ParakeetCtcRescoringTest, PieceTokenizerEncodesWordsLongestPieceFirst) {
    const CtcPieceTokenizer tokenizer({"▁", "▁nv", "▁n", "v", "i", "d", "a", "idia", "▁to", "day"});
    // Ids are piece positions. "nvidia" becomes "▁nvidia": the longest prefix "▁nv" (1), then
    // "idia" (7); "today" becomes "▁to" (8) and "day" (9).
    EXPECT_EQ(tokenizer.encode("nvidia today"), (std::vector<std::int32_t>{1, 7, 8, 9}));
    // Extra spaces add no tokens: "▁nv" (1), then € is skipped, then "i" (4) and "a" (6), because
    // "idia" does not fit "ia".
    EXPECT_EQ(tokenizer.encode("  nv€ia "), (std::vector<std::int32_t>{1, 4, 6}));  // € has no piece
    EXPECT_TRUE(tokenizer.encode("").empty());

    // A repeated piece keeps its first id, the empty piece matches nothing, and a piece as long
    // as a whole (long) word is found like a short one.
    const std::string longWord(5000, 'x');
    const CtcPieceTokenizer repeated({"", "▁", "x", "▁x", "x", "▁" + longWord, "xx"});
    // Ids: "" 0, "▁" 1, "x" 2, "▁x" 3, second "x" 4 (which keeps id 2), long piece 5, "xx" 6. "x"
    // gives "▁x" (3), and "xxx" gives "▁x" (3) then "xx" (6).
    EXPECT_EQ(repeated.encode("x xxx"), (std::vector<std::int32_t>{3, 3, 6}));
    // The first word matches piece 5 whole; the second matches piece 5, and then its extra "x"
    // takes the first "x" id, 2.
    EXPECT_EQ(repeated.encode(longWord + " " + longWord + "x"), (std::vector<std::int32_t>{5, 5, 2}));
}

// --- The booster --------------------------------------------------------------------------

class ParakeetVocabularyBoosterTest : public ::testing::Test {
protected:
    const std::string spoken = "we met nvidia today";
    const std::string transcript = "we met invidia today";
    // Builds the simulated model for the fixture's spoken text and counts its loads.
    std::shared_ptr<SimulatedCtcLoader> loader = std::make_shared<SimulatedCtcLoader>(spoken);
    int rescorersBuilt = 0;
    std::vector<std::size_t> termCounts;
    // The factory counts every rescorer built, records its term count and checks the booster
    // passes the default context and config tuning unchanged.
    std::unique_ptr<ParakeetVocabularyBooster> booster = std::make_unique<ParakeetVocabularyBooster>(
        loader, [this](std::shared_ptr<const CtcKeywordSpotter> spotter, CustomVocabularyContext context,
                       VocabularyRescorerConfig config, std::filesystem::path folder) {
            ++rescorersBuilt;
            termCounts.push_back(context.terms.size());
            EXPECT_EQ(spotter->blankTokenID(), 26);
            // The tuning whose effects ParakeetCtcRescoringTest shows (it rescores with the defaults);
            // SimilarityFloorByTermCount shows the similarity the booster passes on.
            const CustomVocabularyContext tuned;
            EXPECT_EQ(context.alpha, tuned.alpha);
            EXPECT_EQ(context.minimumCtcScore, tuned.minimumCtcScore);
            EXPECT_EQ(context.minimumSimilarity, tuned.minimumSimilarity);
            EXPECT_EQ(context.minimumCombinedConfidence, tuned.minimumCombinedConfidence);
            EXPECT_EQ(context.minimumTermLength, tuned.minimumTermLength);
            const VocabularyRescorerConfig tunedConfig;
            EXPECT_EQ(config.adaptiveThresholds, tunedConfig.adaptiveThresholds);
            EXPECT_EQ(config.referenceTokenCount, tunedConfig.referenceTokenCount);
            EXPECT_EQ(config.spotterRescue, tunedConfig.spotterRescue);
            return std::make_shared<const VocabularyRescorer>(spotter, context, config, folder);
        });

    // Helper that rescores the fixture transcript with empty audio and the given list. The
    // assertions below show nullopt whenever the text is left as it was.
    std::optional<std::string> rescore(const std::vector<std::string>& vocabulary, std::stop_token stop = {}) {
        return booster->rescore(transcript, test::timingsFor(spoken, transcript), {}, vocabulary, stop);
    }
};

TEST_F(ParakeetVocabularyBoosterTest, NothingToDoLoadsNothing) {
    booster->configure("/vocabulary");
    EXPECT_EQ(rescore({}), std::nullopt);
    // Without word timings nothing is rescored, even with a term to try.
    EXPECT_EQ(booster->rescore(transcript, {}, {}, {"Nvidia"}), std::nullopt);
    // A relative folder and no folder both disable boosting, so even preload loads no model.
    for (std::optional<std::string> path : {std::optional<std::string>("relative/ctc"), std::optional<std::string>()}) {
        booster->configure(path);
        booster->preload();
        EXPECT_EQ(rescore({"Nvidia"}), std::nullopt);
    }
    EXPECT_EQ(loader->loads(), 0);
}

TEST_F(ParakeetVocabularyBoosterTest, CorrectsAndCachesTheRescorerByTheExactList) {
    booster->configure("/vocabulary");
    // Word order counts in the cache key: an identical list reuses its rescorer, while a reordered
    // one builds anew.
    EXPECT_EQ(rescore({"Nvidia", "Gamma"}), "we met Nvidia today");
    EXPECT_EQ(rescore({"Nvidia", "Gamma"}), "we met Nvidia today");
    EXPECT_EQ(rescorersBuilt, 1);
    EXPECT_EQ(rescore({"Gamma", "Nvidia"}), "we met Nvidia today");  // same words, other order
    EXPECT_EQ(rescorersBuilt, 2);
    EXPECT_EQ(rescore({"Gamma", "Nvidia", "Gamma"}), "we met Nvidia today");  // duplicates stay terms
    EXPECT_EQ(termCounts.back(), 3u);
    EXPECT_EQ(loader->loads(), 1);  // the CTC model stays loaded across lists
    // One model call per successful rescoring, four so far, all on the single loaded model.
    EXPECT_EQ(loader->lastModel->calls, 4);

    // Entries that encode to no token are skipped; a list of only such entries builds nothing.
    EXPECT_EQ(rescore({"123", "!!"}), std::nullopt);
    // Still three: the list whose entries encode to nothing built no rescorer.
    EXPECT_EQ(rescorersBuilt, 3);
    EXPECT_EQ(rescore({"Gamma"}), std::nullopt);  // no similar word: unchanged
}

// Even a changed text yields nullopt when the rescorer reports modified as false; the booster goes
// by that flag, not by comparing texts.
TEST_F(ParakeetVocabularyBoosterTest, RescorerOutputWithoutModificationGivesNone) {
    class Unmodified final : public VocabularyRescorer {
    public:
        using VocabularyRescorer::VocabularyRescorer;
        VocabularyRescoreOutput rescore(const std::string&, const std::vector<TokenTiming>&, const CtcFrames&, double,
                                        double, double, double) const override {
            return VocabularyRescoreOutput{"something else", {}, false};
        }
    };
    ParakeetVocabularyBooster unmodified(loader, [](auto spotter, auto context, auto config, auto folder) {
        return std::make_shared<const Unmodified>(spotter, context, config, folder);
    });
    unmodified.configure("/vocabulary");
    EXPECT_EQ(unmodified.rescore(transcript, test::timingsFor(spoken, transcript), {}, {"Nvidia"}), std::nullopt);
}

TEST_F(ParakeetVocabularyBoosterTest, SimilarityFloorByTermCount) {
    // The floor rises in steps: 0.5 up to 10 terms, 0.55 from 11 through 100, and 0.6 at 101.
    EXPECT_EQ(ParakeetVocabularyBooster::similarityFloor(10), 0.5);
    EXPECT_EQ(ParakeetVocabularyBooster::similarityFloor(11), 0.55);
    EXPECT_EQ(ParakeetVocabularyBooster::similarityFloor(100), 0.55);
    EXPECT_EQ(ParakeetVocabularyBooster::similarityFloor(101), 0.6);

    // With 10, 11 and 101 terms the minimum similarity passed stays 0.8.
    for (std::size_t count : {10u, 11u, 101u}) {
        double passed = 0;
        // Writes the minimum similarity it receives into the loop's local passed, which outlives
        // the booster built in the same iteration.
        class Recording final : public VocabularyRescorer {
        public:
            Recording(std::shared_ptr<const CtcKeywordSpotter> s, CustomVocabularyContext c, double& passed)
                : VocabularyRescorer(std::move(s), std::move(c), {}, "/vocabulary"), passed_(passed) {}
            VocabularyRescoreOutput rescore(const std::string& text, const std::vector<TokenTiming>&, const CtcFrames&,
                                            double, double, double, double minimumSimilarity) const override {
                passed_ = minimumSimilarity;
                return VocabularyRescoreOutput{text, {}, false};
            }

        private:
            double& passed_;
        };
        ParakeetVocabularyBooster recording(loader, [&](auto spotter, auto context, auto, auto) {
            return std::make_shared<const Recording>(spotter, context, passed);
        });
        recording.configure("/vocabulary");
        recording.rescore(transcript, test::timingsFor(spoken, transcript), {},
                          std::vector<std::string>(count, "Nvidia"));
        // At every tested count the rescorer receives 0.8, above each floor asserted above.
        EXPECT_EQ(passed, 0.8) << count;
    }
}

// Every failing load is attempted again on the next rescoring and reports once. After loads
// succeed, the text is corrected and no new report appears.
TEST_F(ParakeetVocabularyBoosterTest, LoadFailureReportsOncePerRescoringAndRetries) {
    booster->configure("/vocabulary");
    loader->failLoads = true;
    test::StandardErrorCapture errors;
    EXPECT_EQ(rescore({"Nvidia"}), std::nullopt);
    EXPECT_EQ(errors.count("VOCABULARY_BOOST_FAILED"), 1u);
    EXPECT_EQ(rescore({"Nvidia"}), std::nullopt);
    EXPECT_EQ(errors.count("VOCABULARY_BOOST_FAILED"), 2u);
    // Two loads for two failing rescorings: a failed load leaves nothing cached to reuse.
    EXPECT_EQ(loader->loads(), 2);
    loader->failLoads = false;
    EXPECT_EQ(rescore({"Nvidia"}), "we met Nvidia today");
    EXPECT_EQ(errors.count("VOCABULARY_BOOST_FAILED"), 2u);
}

TEST_F(ParakeetVocabularyBoosterTest, CancelledRescoringThrowsAndKeepsTheModel) {
    booster->configure("/vocabulary");
    EXPECT_EQ(rescore({"Nvidia"}), "we met Nvidia today");
    std::stop_source stop;
    stop.request_stop();
    test::StandardErrorCapture errors;
    // With stop already requested, rescore throws CancellationError instead of returning nullopt,
    // and it prints no failure.
    EXPECT_THROW(rescore({"Nvidia"}, stop.get_token()), CancellationError);
    // The model loaded by the earlier rescoring survives the cancelled call.
    EXPECT_TRUE(booster->ctcHeld());
    EXPECT_EQ(errors.count("VOCABULARY_BOOST_FAILED"), 0u);
}

TEST_F(ParakeetVocabularyBoosterTest, FolderLoaderWithoutAcousticRuntimeLeavesTheTextAlone) {
    test::TemporaryFolder folder;
    test::writeFile(folder.path() / "vocab.json", R"(["▁n","v","i","d","a"])");
    // A folder holding only a vocabulary file: the load fails, is reported once, and the text is
    // left alone.
    ParakeetVocabularyBooster onDisk(std::make_shared<CtcFolderModelLoader>());
    onDisk.configure(folder.path().string());
    test::StandardErrorCapture errors;
    EXPECT_EQ(onDisk.rescore(transcript, test::timingsFor(spoken, transcript), {}, {"Nvidia"}), std::nullopt);
    EXPECT_EQ(errors.count("VOCABULARY_BOOST_FAILED"), 1u);
}

// --- PreloadedValue and the booster across threads ----------------------------------------

TEST(ParakeetPreloadedValueConcurrencyTest, ConcurrentCallersShareOneLoad) {
    // Two starts and four getters all share one load held at a gate.
    PreloadedValue<int> holder;
    std::atomic<int> loads{0};
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    const auto loader = [&](std::stop_token) {
        ++loads;
        gate.wait();
        return 42;
    };
    holder.start(loader);
    // A load is already in flight here, so the second start adds nothing.
    holder.start(loader);  // a load is running: nothing happens
    std::vector<std::future<int>> callers;
    for (int i = 0; i < 4; ++i) callers.push_back(std::async(std::launch::async, [&] { return holder.get(loader); }));
    // While the gate is closed the load has not returned, so no value is held yet.
    EXPECT_FALSE(holder.isHeld());
    open.set_value();
    for (auto& caller : callers) {
        ASSERT_EQ(caller.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(caller.get(), 42);
    }
    EXPECT_TRUE(holder.isHeld());
    holder.start(loader);  // a value is held: nothing happens
    EXPECT_EQ(holder.get(loader), 42);
    EXPECT_EQ(loads, 1);
}

TEST(ParakeetPreloadedValueConcurrencyTest, BackgroundLoadCommitsWithoutWaiters) {
    PreloadedValue<std::string> holder;
    holder.start([](std::stop_token) { return std::string("ready"); });
    ASSERT_TRUE(test::eventually([&] { return holder.isHeld(); }));
    // This loader throws if it runs, so the result proves the background value was committed and
    // no second load ran.
    EXPECT_EQ(holder.get([](std::stop_token) -> std::string { throw std::runtime_error("no second load"); }), "ready");
}

TEST(ParakeetPreloadedValueConcurrencyTest, ReleaseDuringALoadAnswersTheWaiterButKeepsNothing) {
    PreloadedValue<int> holder;
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<bool> started{false};
    std::atomic<bool> sawStop{false};
    auto waiter = std::async(std::launch::async, [&] {
        return holder.get([&](std::stop_token stop) {
            started = true;
            gate.wait();
            sawStop = stop.stop_requested();
            return 7;
        });
    });
    ASSERT_TRUE(test::eventually([&] { return started.load(); }));
    // Released only after the loader began, so the release hits a running load.
    holder.release();
    open.set_value();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 7);
    // The release requested stop on the loader's token, yet the waiter still received its result.
    EXPECT_TRUE(sawStop);
    EXPECT_FALSE(holder.isHeld());

    // The next get loads again.
    EXPECT_EQ(holder.get([](std::stop_token) { return 8; }), 8);
    EXPECT_TRUE(holder.isHeld());
}

TEST(ParakeetPreloadedValueConcurrencyTest, FailedLoadLeavesTheHolderEmptyForTheNextGet) {
    PreloadedValue<int> holder;
    EXPECT_THROW(holder.get([](std::stop_token) -> int { throw std::runtime_error("failed"); }), std::runtime_error);
    EXPECT_FALSE(holder.isHeld());

    // A failing background load is dropped silently; a later get loads anew (it may first
    // join the failing load and see its failure).
    holder.start([](std::stop_token) -> int { throw std::runtime_error("failed in the background"); });
    // Polls because the background failure may still be in flight; a get that joins it rethrows,
    // and a later one loads 3.
    EXPECT_TRUE(test::eventually([&] {
        try {
            return holder.get([](std::stop_token) { return 3; }) == 3;
        } catch (const std::runtime_error&) {
            return false;
        }
    }));
    EXPECT_TRUE(holder.isHeld());
}

// The caller's stop ends only its own wait with CancellationError; the load goes on and commits
// once the gate opens.
TEST(ParakeetPreloadedValueConcurrencyTest, CallerStopEndsTheWaitNotTheLoad) {
    PreloadedValue<int> holder;
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::stop_source caller;
    auto waiter = std::async(std::launch::async, [&] {
        return holder.get(
            [&](std::stop_token) {
                gate.wait();
                return 5;
            },
            caller.get_token());
    });
    caller.request_stop();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THROW(waiter.get(), CancellationError);
    open.set_value();
    ASSERT_TRUE(test::eventually([&] { return holder.isHeld(); }));
}

TEST(ParakeetPreloadedValueConcurrencyTest, ALoadWithoutAThreadLeavesNothingAndTheNextCallLoads) {
    test::ThreadShortage shortage;
    // The holder starts loads through the shortage's thread maker, which refuses threads until
    // end().
    PreloadedValue<int> holder(shortage.maker());
    std::atomic<int> loads{0};
    const auto loader = [&](std::stop_token) {
        ++loads;
        return 9;
    };
    EXPECT_THROW(holder.start(loader), std::system_error);
    EXPECT_THROW(holder.get(loader), std::system_error);
    EXPECT_FALSE(holder.isHeld());
    // Two refusals: the failed start left no load counted as running, so get tried to start one
    // too.
    EXPECT_EQ(shortage.refused(), 2);  // no load counted as running: the get tried again

    shortage.end();
    holder.start(loader);
    ASSERT_TRUE(test::eventually([&] { return holder.isHeld(); }));
    EXPECT_EQ(holder.get(loader), 9);
    // Only one successful run of the loader after the shortage ends, because the get reuses the
    // held value.
    EXPECT_EQ(loads, 1);
}  // the holder's end waits for no load that never began

TEST(ParakeetVocabularyBoosterConcurrencyTest, APreloadWithoutAThreadIsDroppedSilentlyAndTriedAgain) {
    auto loader = std::make_shared<SimulatedCtcLoader>("we met nvidia today");
    test::ThreadShortage shortage;
    // The booster takes no factory here and starts its preload through the refusing thread maker.
    ParakeetVocabularyBooster booster(loader, {}, shortage.maker());
    booster.configure("/vocabulary");
    test::StandardErrorCapture errors;
    booster.preload();
    // A refused preload writes nothing to standard error.
    EXPECT_EQ(errors.text(), "");
    EXPECT_EQ(shortage.refused(), 1);
    // A rescoring that cannot load is a boost failure like any other: the text stays.
    EXPECT_EQ(booster.rescore("we met invidia today", test::timingsFor("we met nvidia today", "we met invidia today"),
                              {}, {"Nvidia"}),
              std::nullopt);
    EXPECT_EQ(errors.text(), "VOCABULARY_BOOST_FAILED\n");
    // The loader never ran, because no thread was granted.
    EXPECT_EQ(loader->loads(), 0);

    shortage.end();
    booster.preload();
    ASSERT_TRUE(test::eventually([&] { return booster.ctcHeld(); }));
    EXPECT_EQ(loader->loads(), 1);
}

TEST(ParakeetVocabularyBoosterConcurrencyTest, RescoringJoinsTheRunningPreload) {
    auto loader = std::make_shared<SimulatedCtcLoader>("we met nvidia today");
    ParakeetVocabularyBooster booster(loader);
    booster.configure("/vocabulary");
    // Hold keeps the simulated load from finishing, so the preload is still running when rescoring
    // begins.
    loader->setHold(true);
    booster.preload();
    ASSERT_TRUE(test::eventually([&] { return loader->loads() == 1; }));
    auto rescored = std::async(std::launch::async, [&] {
        return booster.rescore("we met invidia today", test::timingsFor("we met nvidia today", "we met invidia today"),
                               {}, {"Nvidia"});
    });
    loader->setHold(false);
    ASSERT_EQ(rescored.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(rescored.get(), "we met Nvidia today");
    // The rescoring joined the running preload instead of loading a second time.
    EXPECT_EQ(loader->loads(), 1);

    // A release while a preload runs stops that load; it is not kept.
    booster.release();
    loader->setHold(true);
    booster.preload();
    ASSERT_TRUE(test::eventually([&] { return loader->loads() == 2; }));
    // Released while the second, held preload runs, so its result must not be kept.
    booster.release();
    loader->setHold(false);
    EXPECT_FALSE(booster.ctcHeld());
}

}  // namespace
}  // namespace norvel2
