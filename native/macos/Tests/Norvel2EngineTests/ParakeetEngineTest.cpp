/*
 * Tests ParakeetEngine's model-folder lookup, vocabulary parsing, loading and transcription, with
 * the recogniser and CTC loader replaced by the scripted doubles from ParakeetTestSupport.h. The
 * folder and vocabulary tests call the static modelDirectory and tokens directly on temporary
 * folders. The fixture builds an engine whose recognisers all share one Script, so every decode
 * the engine makes, including the warm-up during load, lands in script->calls for the test to
 * inspect. Errors the engine maps to its own codes are compared through codeOf as EngineError
 * values, while errors it lets through unchanged are checked by exception type.
 */
#include "EngineErrorCode.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Parakeet/ParakeetEngine.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "ParakeetTestSupport.h"
#include "StandardErrorCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace norvel2 {
namespace {

namespace fs = std::filesystem;
using test::ScriptedRecognizer;
using test::TemporaryFolder;

using test::codeOf;

// --- Folder candidates and containment -------------------------------------------------

TEST(ParakeetFolderTest, CandidateFolders) {
    // Each case describes one folder layout: make builds it inside a fresh temporary folder, and
    // name labels any failed expectation.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::optional<std::string> expected;  // relative to the folder; none: modelLoadFailed
    };
    const std::vector<Case> cases = {
        {"files in the folder itself win over a parakeet-tdt- subfolder",
         [](const fs::path& f) {
             test::makeModelEntries(f);
             test::makeModelEntries(f / "parakeet-tdt-b");
         },
         ""},
        {"files only in a parakeet-tdt- subfolder",
         [](const fs::path& f) { test::makeModelEntries(f / "parakeet-tdt-b"); }, "parakeet-tdt-b"},
        {"files only in another subfolder are not found",
         [](const fs::path& f) { test::makeModelEntries(f / "models-b"); }, std::nullopt},
        {"only one level deep",
         [](const fs::path& f) { test::makeModelEntries(f / "parakeet-tdt-b" / "parakeet-tdt-c"); }, std::nullopt},
        {"a hidden parakeet-tdt- entry is skipped",
         [](const fs::path& f) { test::makeModelEntries(f / ".parakeet-tdt-b"); }, std::nullopt},
        {"a file named like a candidate just fails the check",
         [](const fs::path& f) {
             // A plain file with the candidate prefix is a candidate that fails the entry check,
             // so the search moves on to parakeet-tdt-b instead of stopping with an error.
             test::writeFile(f / "parakeet-tdt-a", "x");
             test::makeModelEntries(f / "parakeet-tdt-b");
         },
         "parakeet-tdt-b"},
        {"one of five entries missing",
         [](const fs::path& f) {
             test::makeModelEntries(f);
             // Removing only the joint model leaves four of the five entries, which is already
             // enough to reject the folder.
             fs::remove_all(f / "JointDecisionv3.mlmodelc");
         },
         std::nullopt},
        {"any kind of entry counts",
         [](const fs::path& f) {
             test::makeModelEntries(f);
             fs::remove_all(f / "Decoder.mlmodelc");
             // A plain file in place of a compiled-model directory still passes, because the check
             // asks only that the name exists.
             test::writeFile(f / "Decoder.mlmodelc", "plain file");
         },
         ""},
        {"a link to an entry inside the folder is fine",
         [](const fs::path& f) {
             test::makeModelEntries(f);
             fs::rename(f / "Encoder.mlmodelc", f / "encoder-real");
             // The link's target stays inside the folder, so the containment rule holds even
             // though the entry is now a symlink.
             fs::create_directory_symlink(f / "encoder-real", f / "Encoder.mlmodelc");
         },
         ""},
    };
    for (const auto& c : cases) {
        // Each case builds in its own TemporaryFolder, so one layout cannot affect the next.
        TemporaryFolder folder;
        c.make(folder.path());
        if (c.expected) {
            // An empty expected value maps to the folder itself: "" gives folder.path(), while
            // "parakeet-tdt-b" gives folder.path() / "parakeet-tdt-b".
            const fs::path expected = c.expected->empty() ? folder.path() : folder.path() / *c.expected;
            EXPECT_EQ(ParakeetEngine::modelDirectory(folder.path()), expected) << c.name;
        } else {
            // When no folder qualifies, the result must be EngineError::modelLoadFailed, not a
            // filesystem exception or an empty path.
            EXPECT_EQ(codeOf([&] { ParakeetEngine::modelDirectory(folder.path()); }), EngineError::modelLoadFailed)
                << c.name;
        }
    }
}

// The folder itself has all five entries, but its Encoder.mlmodelc points outside it. The complete
// parakeet-tdt-b subfolder must not rescue the lookup, so an escaping link ends the search with
// modelLoadFailed instead of counting as one more failed candidate.
TEST(ParakeetFolderTest, EntryLinkedOutsideTheFolderFailsEvenWhenALaterCandidateIsFine) {
    TemporaryFolder outside;
    fs::create_directories(outside.path() / "Encoder.mlmodelc");
    TemporaryFolder folder;
    test::makeModelEntries(folder.path());
    fs::remove_all(folder.path() / "Encoder.mlmodelc");
    fs::create_directory_symlink(outside.path() / "Encoder.mlmodelc", folder.path() / "Encoder.mlmodelc");
    test::makeModelEntries(folder.path() / "parakeet-tdt-b");
    EXPECT_EQ(codeOf([&] { ParakeetEngine::modelDirectory(folder.path()); }), EngineError::modelLoadFailed);

    // A candidate folder that is itself a link out of the model folder is refused as well.
    TemporaryFolder linked;
    test::makeModelEntries(outside.path() / "elsewhere");
    // The only candidate is a directory symlink whose target lies outside linked; its contents are
    // complete, yet it is still refused.
    fs::create_directory_symlink(outside.path() / "elsewhere", linked.path() / "parakeet-tdt-x");
    EXPECT_EQ(codeOf([&] { ParakeetEngine::modelDirectory(linked.path()); }), EngineError::modelLoadFailed);
}

// A folder that cannot be listed reaches the caller as std::filesystem::filesystem_error and is
// not turned into an EngineError code.
TEST(ParakeetFolderTest, ListingErrorPassesUnchanged) {
    TemporaryFolder folder;
    EXPECT_THROW(ParakeetEngine::modelDirectory(folder.path() / "missing"), fs::filesystem_error);
}

// --- Vocabulary file -------------------------------------------------------------------

TEST(ParakeetFolderTest, VocabularyFileRules) {
    // The four outcomes separate format errors, which the engine maps to modelLoadFailed, from
    // JSON and file errors, which keep their own exception types.
    enum Outcome { ok, loadFailed, jsonError, fileError };
    const struct {
        std::string name;
        std::optional<std::string> content;  // none: no file
        Outcome outcome;
        std::map<std::int64_t, std::string> expected = {};
    } cases[] = {
        {"plain", R"({"0":"<unk>","12":"▁hi"})", ok, {{0, "<unk>"}, {12, "▁hi"}}},
        {"plus sign", R"({"+5":"x"})", ok, {{5, "x"}}},
        {"largest id", R"({"9223372036854775807":"x"})", ok, {{9223372036854775807LL, "x"}}},
        {"negative", R"({"-1":"x"})", loadFailed},
        {"not a number", R"({"x":"y"})", loadFailed},
        {"empty key", R"({"":"y"})", loadFailed},
        {"sign only", R"({"+":"y"})", loadFailed},
        {"trailing junk", R"({"5a":"y"})", loadFailed},
        {"space", R"({" 5":"y"})", loadFailed},
        {"beyond 64 bits", R"({"9223372036854775808":"x"})", loadFailed},
        {"empty object", "{}", loadFailed},
        {"array", R"([["1","a"]])", jsonError},
        {"value not text", R"({"1":2})", jsonError},
        {"not JSON", "{\"1\":", jsonError},
        {"missing file", std::nullopt, fileError},
    };
    for (const auto& c : cases) {
        TemporaryFolder folder;
        // A case with no content writes no file, so tokens meets a missing vocabulary file.
        if (c.content) test::writeFile(folder.path() / "parakeet_vocab.json", *c.content);
        switch (c.outcome) {
            case ok:
                // tokens returns a map keyed by numeric id; per these cases a key may carry a
                // leading plus sign and must fit in a signed 64-bit integer, and the object must
                // not be empty.
                EXPECT_EQ(ParakeetEngine::tokens(folder.path()), c.expected) << c.name;
                break;
            case loadFailed:
                EXPECT_EQ(codeOf([&] { ParakeetEngine::tokens(folder.path()); }), EngineError::modelLoadFailed)
                    << c.name;
                break;
            case jsonError:
                // Wrong JSON shapes (an array, or a value that is not a string) and truncated JSON
                // propagate as nlohmann::json::exception.
                EXPECT_THROW(ParakeetEngine::tokens(folder.path()), nlohmann::json::exception) << c.name;
                break;
            case fileError:
                EXPECT_THROW(ParakeetEngine::tokens(folder.path()), fs::filesystem_error) << c.name;
                break;
        }
    }
}

// Shows that the size limit is inclusive: a file of exactly maximumVocabularyBytes loads, and one
// byte more fails.
TEST(ParakeetFolderTest, VocabularyFileSizeLimit) {
    TemporaryFolder folder;
    const std::string head = R"({"1":")";
    const std::string tail = R"("})";
    // The single token value is padded with 'a' so the whole file is exactly
    // maximumVocabularyBytes; the assert below pins that limit at 10,485,760 bytes.
    std::string exact =
        head + std::string(ParakeetEngine::maximumVocabularyBytes - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(exact.size(), 10'485'760u);
    test::writeFile(folder.path() / "parakeet_vocab.json", exact);
    EXPECT_EQ(ParakeetEngine::tokens(folder.path()).size(), 1u);

    // Inserting one character inside the string value keeps the JSON valid, so the 10,485,761-byte
    // file can fail only on its size.
    exact.insert(head.size(), "a");
    test::writeFile(folder.path() / "parakeet_vocab.json", exact);
    EXPECT_EQ(codeOf([&] { ParakeetEngine::tokens(folder.path()); }), EngineError::modelLoadFailed);
}

// --- Engine with a scripted recogniser ---------------------------------------------------

class ParakeetEngineTest : public ::testing::Test {
protected:
    // Every test starts with the five entries, the default two-token vocabulary, and a recogniser
    // that answers unhinted decodes with hello world wrapped in spaces, a newline and a U+2028
    // separator, so trimming shows in the result.
    void SetUp() override {
        test::makeModelEntries(folder.path());
        script->answer = [](const ScriptedRecognizer::Call& call, std::stop_token) {
            return TransducerResult{call.hint ? "hinted" : " \n hello world\u2028 ", 0.75f, std::vector<TokenTiming>{}};
        };
    }

    // All recognisers the engine makes share script, so load, warm-up and transcribe calls are
    // recorded in one place whichever instance the engine uses; preferred is captured by value and
    // returned on every query.
    std::unique_ptr<ParakeetEngine> makeEngine(std::vector<std::string> preferred = {}, ThreadMaker makeThread = {}) {
        ParakeetEngine::Dependencies dependencies;
        dependencies.makeRecognizer = [script = script] { return std::make_unique<ScriptedRecognizer>(script); };
        dependencies.preferredLanguages = [preferred] { return preferred; };
        // ctc is shared with the fixture so tests can count CTC loads and see which folders they
        // used.
        dependencies.ctcModels = ctc;
        dependencies.makeVocabularyLoadThread = std::move(makeThread);
        return std::make_unique<ParakeetEngine>(std::move(dependencies));
    }

    // Copies the call log under the script's mutex, because decodes may append to it from another
    // thread.
    std::vector<ScriptedRecognizer::Call> calls() {
        std::lock_guard lock(script->mutex);
        return script->calls;
    }

    TemporaryFolder folder;
    // Shared with every ScriptedRecognizer the engine creates; tests replace answer or set
    // failLoad between calls.
    std::shared_ptr<ScriptedRecognizer::Script> script = std::make_shared<ScriptedRecognizer::Script>();
    // The simulated CTC models built by this loader are derived from the spoken text "hello
    // world".
    std::shared_ptr<test::SimulatedCtcLoader> ctc = std::make_shared<test::SimulatedCtcLoader>("hello world");
};

// Neither a relative path nor an empty string reaches the recogniser: script->models stays empty,
// which shows that loadModels was never called.
TEST_F(ParakeetEngineTest, RelativePathFailsWithoutTouchingTheFileSystem) {
    auto engine = makeEngine();
    EXPECT_EQ(codeOf([&] { engine->load("models/parakeet", std::nullopt, false); }), EngineError::modelLoadFailed);
    EXPECT_EQ(codeOf([&] { engine->load("", std::nullopt, false); }), EngineError::modelLoadFailed);
    EXPECT_FALSE(script->models.has_value());
}

// Load resolves the five entries into a ParakeetModelSet with per-model compute units, version 3
// and the parsed tokens, then runs exactly one warm-up decode.
TEST_F(ParakeetEngineTest, LoadHandsOverTheModelSetAndWarmsUp) {
    auto engine = makeEngine();
    engine->load(folder.path().string(), std::nullopt, false);
    ASSERT_TRUE(script->models);
    const auto& models = *script->models;
    EXPECT_EQ(models.encoder.url, folder.path() / "Encoder.mlmodelc");
    EXPECT_EQ(models.encoder.computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.preprocessor.computeUnits, ComputeUnits::cpuOnly);
    EXPECT_EQ(models.decoder.computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.joint.url, folder.path() / "JointDecisionv3.mlmodelc");
    EXPECT_EQ(models.version, 3);
    EXPECT_EQ(models.tokens.at(1), "▁a");
    // Warm-up: two seconds of silence, no hint, a fresh decoder state for the model's layers.
    const auto warmUp = calls();
    ASSERT_EQ(warmUp.size(), 1u);
    EXPECT_EQ(warmUp[0].sampleCount, 32000u);
    EXPECT_EQ(warmUp[0].hint, std::nullopt);
    // A layer count of two matches ScriptedRecognizer::decoderLayerCount, which shows the engine
    // sizes the decoder state from the recogniser.
    EXPECT_EQ(warmUp[0].layerCount, 2);
    EXPECT_TRUE(engine->loaded());
}

// A throwing warm-up decode is absorbed: load still completes and the engine reports itself
// loaded.
TEST_F(ParakeetEngineTest, FailingWarmUpStillLoads) {
    script->answer = [](const ScriptedRecognizer::Call&, std::stop_token) -> TransducerResult {
        throw TransducerError("warm-up failed");
    };
    auto engine = makeEngine();
    engine->load(folder.path().string(), std::nullopt, false);
    EXPECT_TRUE(engine->loaded());
}

// Neither kind of failed reload drops the previously loaded model: a recogniser error passes
// through as TransducerError, and a missing entry is reported as modelLoadFailed.
TEST_F(ParakeetEngineTest, FailedLoadKeepsTheLoadedModel) {
    auto engine = makeEngine();
    engine->load(folder.path().string(), std::nullopt, false);
    script->failLoad = true;
    EXPECT_THROW(engine->load(folder.path().string(), std::nullopt, false), TransducerError);
    EXPECT_TRUE(engine->loaded());
    fs::remove_all(folder.path() / "Decoder.mlmodelc");
    EXPECT_EQ(codeOf([&] { engine->load(folder.path().string(), std::nullopt, false); }), EngineError::modelLoadFailed);
    EXPECT_TRUE(engine->loaded());
}

TEST_F(ParakeetEngineTest, APreloadWithoutAThreadLeavesTheLoadStandingAndTheNextPreloadLoads) {
    // ThreadShortage refuses the vocabulary-load thread, as a process that can make no more
    // threads would.
    test::ThreadShortage shortage;
    std::shared_ptr<ParakeetEngine> engine = makeEngine({}, shortage.maker());
    TemporaryFolder profile;
    EngineRegistry registry(profile.path(),
                            EngineComponents{makeUnavailableVoiceActivity(), engine, makeUnavailableSibilo()});
    test::StandardErrorCapture errors;
    // Loading with preload true asks for a vocabulary thread; the refusal must neither fail the
    // load nor print anything to standard error.
    registry.load(EngineKind::parakeet, folder.path().string(), "/vocabulary", true);
    EXPECT_EQ(shortage.refused(), 1);
    EXPECT_EQ(errors.text(), "");
    EXPECT_EQ(registry.kind(), EngineKind::parakeet);
    EXPECT_TRUE(engine->loaded());
    // Transcription still works without the vocabulary booster and returns the trimmed fixture
    // text.
    EXPECT_EQ(registry.transcribe({}, std::nullopt, {}, false, std::make_shared<Cancellation>()).text, "hello world");

    shortage.end();
    // Once threads are available again, a fresh prepareVocabulary(true) retries, and the CTC model
    // is loaded exactly once.
    registry.prepareVocabulary(true);
    // eventually polls here because the CTC load runs on a detached thread.
    ASSERT_TRUE(test::eventually([&] { return engine->vocabularyBooster().ctcHeld(); }));
    EXPECT_EQ(ctc->loads(), 1);
}

TEST_F(ParakeetEngineTest, TranscribeTrimsPadsAndReportsItsLines) {
    auto engine = makeEngine();
    auto cancellation = std::make_shared<Cancellation>();
    // Transcribing before any load fails with modelUnavailable instead of reaching the recogniser.
    EXPECT_EQ(codeOf([&] { engine->transcribe({}, std::nullopt, {}, cancellation); }), EngineError::modelUnavailable);

    engine->load(folder.path().string(), std::nullopt, false);
    test::StandardErrorCapture errors;
    const EngineResult result = engine->transcribe({}, std::nullopt, {}, cancellation);
    EXPECT_EQ(result.text, "hello world");
    EXPECT_EQ(result.confidence, 0.75f);
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_EQ(calls().back().sampleCount, 16000u);  // empty samples decode one second of silence
    EXPECT_EQ(errors.count("INFERENCE_PARAKEET_STARTED"), 1u);
    // With no language and no preferred languages there is no script target, so no filter line is
    // logged.
    EXPECT_EQ(errors.count("INFERENCE_PARAKEET_SCRIPT_FILTER"), 0u);

    script->answer = [](const ScriptedRecognizer::Call&, std::stop_token) {
        return TransducerResult{" \t\n", 0.9f, std::nullopt};
    };
    // Text that is only whitespace after trimming becomes noSpeech; the 100 input samples reach
    // the recogniser as 100 + 16000 padded samples.
    EXPECT_EQ(codeOf([&] { engine->transcribe(std::vector<float>(100, 0.1f), std::nullopt, {}, cancellation); }),
              EngineError::noSpeech);
    EXPECT_EQ(calls().back().sampleCount, 16100u);

    // A confidence outside 0...1 never reaches the result.
    script->answer = [](const ScriptedRecognizer::Call&, std::stop_token) {
        return TransducerResult{"x", 1.5f, std::nullopt};
    };
    // The recogniser's 1.5 is clamped to 1.0 before it reaches the EngineResult.
    EXPECT_EQ(engine->transcribe({}, std::nullopt, {}, cancellation).confidence, 1.0f);
}

// The unhinted decode returns Cyrillic while the requested "en" targets Latin, so the engine
// decodes a second time with LanguageHint::english and keeps the Latin text.
TEST_F(ParakeetEngineTest, ScriptFilterDecodesAgainWithTheTargetsHint) {
    script->answer = [](const ScriptedRecognizer::Call& call, std::stop_token) {
        if (!call.hint) return TransducerResult{"привет", 0.4f, std::nullopt};
        return TransducerResult{call.hint == LanguageHint::english ? "privet" : "привет", 0.6f, std::nullopt};
    };
    auto engine = makeEngine({"ru-RU"});
    engine->load(folder.path().string(), std::nullopt, false);
    auto cancellation = std::make_shared<Cancellation>();

    test::StandardErrorCapture errors;
    EXPECT_EQ(engine->transcribe({}, "en", {}, cancellation).text, "privet");
    EXPECT_EQ(calls().back().hint, LanguageHint::english);
    // The second decode also gets a state sized to two layers.
    EXPECT_EQ(calls().back().layerCount, 2);
    EXPECT_EQ(errors.count("INFERENCE_PARAKEET_SCRIPT_FILTER"), 1u);

    // "auto" falls back to the preferred language, which is Cyrillic: no target, one decode.
    const auto before = calls().size();
    EXPECT_EQ(engine->transcribe({}, "auto", {}, cancellation).text, "привет");
    EXPECT_EQ(calls().size(), before + 1);
}

// A token cancelled before transcribe makes it throw CancellationError without adding any
// recogniser call.
TEST_F(ParakeetEngineTest, CancelledBeforeTheDecodeNeverDecodes) {
    auto engine = makeEngine();
    engine->load(folder.path().string(), std::nullopt, false);
    const auto before = calls().size();
    auto cancellation = std::make_shared<Cancellation>();
    cancellation->cancel();
    EXPECT_THROW(engine->transcribe({}, std::nullopt, {}, cancellation), CancellationError);
    EXPECT_EQ(calls().size(), before);
}

TEST_F(ParakeetEngineTest, UnloadCleansUpAndPrepareVocabularyNeedsAModel) {
    auto engine = makeEngine();
    const std::string vocabularyFolder = folder.path().string() + "/ctc";
    // This call comes before any model is loaded; the single CTC load counted at the end shows it
    // loaded nothing.
    engine->prepareVocabulary(true);
    // Loading with a vocabulary folder and preload true starts the CTC load from that folder.
    engine->load(folder.path().string(), vocabularyFolder, true);
    ASSERT_TRUE(test::eventually([&] { return engine->vocabularyBooster().ctcHeld(); }));
    EXPECT_EQ(ctc->folders.front(), fs::path(vocabularyFolder));
    engine->prepareVocabulary(false);
    // The release is checked right away with no polling, so prepareVocabulary(false) must have
    // dropped the CTC model before it returned.
    EXPECT_FALSE(engine->vocabularyBooster().ctcHeld());
    engine->unload();
    EXPECT_FALSE(engine->loaded());
    // unload calls the recogniser's cleanup exactly once.
    EXPECT_EQ(script->cleanups, 1);
    engine->prepareVocabulary(true);  // nothing loaded: nothing happens
    EXPECT_EQ(ctc->loads(), 1);
    EXPECT_EQ(codeOf([&] { engine->transcribe({}, std::nullopt, {}, std::make_shared<Cancellation>()); }),
              EngineError::modelUnavailable);
}

// Cancel arrives while the recogniser decodes; the aborted decode's error must not hide it.
TEST(ParakeetEngineConcurrencyTest, CancelWhileDecodingEndsWithCancellation) {
    TemporaryFolder folder;
    test::makeModelEntries(folder.path());
    auto script = std::make_shared<ScriptedRecognizer::Script>();
    std::atomic<bool> warmedUp{false};
    // The first call is the warm-up during load and returns at once. The second call waits for the
    // stop token and throws a decode error once stop is requested; it returns "too late" only if
    // no stop ever arrives.
    script->answer = [&](const ScriptedRecognizer::Call&, std::stop_token stop) -> TransducerResult {
        if (!warmedUp.exchange(true)) return TransducerResult{"", 0, std::nullopt};
        if (!test::eventually([&] { return stop.stop_requested(); }))
            return TransducerResult{"too late", 1, std::nullopt};
        throw TransducerError("parakeet decode failed");
    };
    // The engine is built without a CTC loader; only the recogniser maker and the preferred
    // languages are set.
    ParakeetEngine::Dependencies dependencies;
    dependencies.makeRecognizer = [script] { return std::make_unique<ScriptedRecognizer>(script); };
    dependencies.preferredLanguages = [] { return std::vector<std::string>{}; };
    ParakeetEngine engine(std::move(dependencies));
    engine.load(folder.path().string(), std::nullopt, false);

    auto cancellation = std::make_shared<Cancellation>();
    // Runs transcribe on another thread so the test can cancel while the scripted decode is
    // waiting.
    auto outcome = std::async(std::launch::async, [&] { engine.transcribe({}, std::nullopt, {}, cancellation); });
    // ScriptedRecognizer keeps decoding true for the length of a decode, so the cancel below lands
    // mid-decode.
    ASSERT_TRUE(test::eventually([&] { return script->decoding.load(); }));
    cancellation->cancel();
    // Bounds the wait so that a cancellation which never reaches the decode fails the test instead
    // of hanging it.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The decode itself threw TransducerError, but the caller must see CancellationError.
    EXPECT_THROW(outcome.get(), CancellationError);

    // The action was removed with the decode: a later cancel of the same token reaches nothing.
    cancellation->cancel();
}

}  // namespace
}  // namespace norvel2
