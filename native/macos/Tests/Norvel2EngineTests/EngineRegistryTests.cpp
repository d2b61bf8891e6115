/*
 * Runs EngineRegistry against in-process fakes: a whisper.cpp function table that reports into a
 * global FakeCpp, plus fake voice-activity, Parakeet and Sibilo components whose fields record
 * what the registry asked of them. SetUp points the global at the fixture's state and writes a
 * minimal tokenizer into a resource bundle folder; make() builds a registry over the shared fakes,
 * so several registries in one test see the same fake state. The tests cover loading and
 * unloading, vocabulary preparation, trimming and cancelling, empty results, Sibilo tokenizer
 * lookup, the shape of the vocabulary prompt, the stored per-model suspicion policy,
 * PromptPolicy's file format, and paths that contain NUL bytes.
 */
#include "EngineErrorCode.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "Norvel2Engine/Registry/PromptPolicy.h"
#include "Norvel2Engine/Registry/ResourceBundle.h"
#include "StandardErrorCapture.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

using namespace norvel2;
namespace fs = std::filesystem;

namespace {

// whisper.cpp stand-in: one context, scripted segments.
struct FakeCpp {
    // Incremented on each open and decremented on each free, so 0 after a failed or replaced load
    // means no context is left open.
    int contexts = 0;
    std::vector<const char*> segments;
    // Sample count of the last decode call; a test presets it to see whether any decode ran at
    // all.
    size_t lastCount = 0;
};
// The library's lambdas capture nothing, so they reach the test's state through this pointer,
// which is set in SetUp and reset in TearDown.
FakeCpp* cpp = nullptr;
// The same non-null handle for every successful open; none of the fake functions reads through it.
whisper_context* const kContext = reinterpret_cast<whisper_context*>(0x1);
// In order, the five functions open a context, free it, run a decode, count segments and return
// segment i.
const WhisperLibrary fakeCppLibrary{
    [](const char* path, whisper_context_params, WhisperLoadWeighing&) -> whisper_context* {
        // Any path that contains "missing" fails to open, which drives the load-failure test.
        if (std::string(path).find("missing") != std::string::npos) return nullptr;
        ++cpp->contexts;
        return kContext;
    },
    [](whisper_context*) { --cpp->contexts; },
    [](whisper_context*, whisper_full_params, const float*, int count) {
        cpp->lastCount = static_cast<size_t>(count);
        // Zero reports a successful decode, so results come only from the scripted segments.
        return 0;
    },
    [](whisper_context*) { return static_cast<int>(cpp->segments.size()); },
    [](whisper_context*, int i) { return cpp->segments[static_cast<size_t>(i)]; },
};

struct FakeVad final : VoiceActivityComponent {
    int unloads = 0;
    int calls = 0;
    bool unavailable = false;
    bool noSpeech = false;
    // With the default SIZE_MAX nothing is ever cut, and process reports no trimmed samples.
    size_t keep = SIZE_MAX;
    Outcome process(std::span<const float> samples, const std::shared_ptr<Cancellation>&) override {
        ++calls;
        // Thrown before any trimming, so the registry receives the detector's noSpeech code as is.
        if (noSpeech) throw EngineError(EngineError::noSpeech);
        // Returns the first keep samples when that is fewer than the input: keep 800 on 1600
        // samples yields 800, and keep 0 yields an empty vector.
        if (!unavailable && keep < samples.size()) return {std::vector<float>(samples.begin(), samples.begin() + keep)};
        // No trimmed samples; the second member tells the registry whether the detector was
        // unavailable.
        return {std::nullopt, unavailable};
    }
    void unload() override { ++unloads; }
};

struct FakeParakeet final : ParakeetComponent {
    bool loaded = false;
    bool failLoad = false;
    int unloads = 0;
    std::vector<bool> prepared;
    std::string path;
    std::optional<std::string> vocabularyPath;
    bool preload = false;
    size_t lastCount = 0;
    // Carries a warning so that a test can check the registry drops the recogniser's warnings but
    // keeps the confidence.
    EngineResult answer{"parakeet text", 0.5f, {"RECOGNISER_WARNING"}};
    void load(const std::string& p, const std::optional<std::string>& v, bool pre) override {
        // Thrown before any field changes, so a failed load leaves the fake unloaded.
        if (failLoad) throw EngineError(EngineError::modelLoadFailed);
        loaded = true;
        path = p;
        vocabularyPath = v;
        preload = pre;
    }
    void unload() override {
        ++unloads;
        loaded = false;
    }
    void prepareVocabulary(bool active) override { prepared.push_back(active); }
    EngineResult transcribe(const std::vector<float>& samples, const std::optional<std::string>&,
                            const std::vector<std::string>&, const std::shared_ptr<Cancellation>&) override {
        // Lets tests see through transcribe that an unload really reached the recogniser.
        if (!loaded) throw EngineError(EngineError::modelUnavailable);
        lastCount = samples.size();
        return answer;
    }
};

struct FakeTokenizer final : SibiloTokenizer {
    std::function<std::vector<int32_t>(const std::string&)> script;
    // Mutable because encode is const; it records every text the registry asks to be encoded, in
    // order.
    mutable std::vector<std::string> texts;
    std::vector<int32_t> encode(const std::string& text) const override {
        texts.push_back(text);
        return script(text);
    }
    // The tests treat ids at or above this value as special, so they are left out of the prompt.
    int32_t firstSpecialTokenId() const override { return 50257; }
};

struct FakeSibilo final : SibiloComponent {
    bool isLoaded = false;
    int loads = 0;
    int unloads = 0;
    fs::path tokenizerFolder;
    std::shared_ptr<FakeTokenizer> tokens = std::make_shared<FakeTokenizer>();
    bool withTokenizer = true;
    // The second member is the suspicion flag that the prompt suspicion fixture turns on.
    SibiloRecognition answer{{"sibilo text", 0.9f, {}}, false};
    std::vector<SibiloDecodeRequest> requests;
    std::vector<size_t> counts;
    FakeSibilo() {
        // The middle id is special, so the default prompt comes out as {11, 12}.
        tokens->script = [](const std::string&) { return std::vector<int32_t>{11, 50257, 12}; };
    }
    void load(const std::string&, const fs::path& tokenizer) override {
        ++loads;
        tokenizerFolder = tokenizer;
        isLoaded = true;
    }
    bool loaded() const override { return isLoaded; }
    void unload() override {
        ++unloads;
        isLoaded = false;
    }
    // A null tokenizer lets a test check that a decode runs without any prompt.
    std::shared_ptr<const SibiloTokenizer> tokenizer() const override { return withTokenizer ? tokens : nullptr; }
    SibiloRecognition recognizeWhisper(const std::vector<float>& samples, const SibiloDecodeRequest& request,
                                       const std::shared_ptr<Cancellation>&) override {
        // Records every request and sample count, so tests read the latest one with back().
        requests.push_back(request);
        counts.push_back(samples.size());
        return answer;
    }
};

using test::codeOf;

// A registry over the fakes above; each behaviour's fixture below adds only what it needs.
class EngineRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        cpp = &cppState;
        resources = folder.path() / "resources";
        // Placed where ResourceBundle looks: the resource folder, then the engine bundle, then
        // Tokenizer.
        tokenizer = resources / ResourceBundle::engineBundleName / "Tokenizer";
        // "{}" in both files is enough to get past the load checks; an empty tokenizer.json is
        // not.
        test::TemporaryFolder::write(tokenizer / "tokenizer.json", "{}");
        test::TemporaryFolder::write(tokenizer / "tokenizer_config.json", "{}");
        profile = folder.path() / "profile";
        fs::create_directories(profile);
    }
    void TearDown() override { cpp = nullptr; }

    // The first search folder does not exist, so the bundle has to be found in the second one. An
    // empty profileFolder means the fixture's profile.
    std::unique_ptr<EngineRegistry> make(fs::path profileFolder = {}) {
        EngineRegistryOptions options;
        options.whisperLibrary = &fakeCppLibrary;
        options.processorCount = 4;
        options.resourceSearchFolders = {folder.path() / "nothing-here", resources};
        return std::make_unique<EngineRegistry>(profileFolder.empty() ? profile : profileFolder,
                                                EngineComponents{vad, parakeet, sibilo}, options);
    }
    // Every call gets a fresh, uncancelled token; by default it sends 1600 samples of 0.1 with VAD
    // off and no language.
    EngineResult transcribe(EngineRegistry& registry, size_t count = 1600, bool vadEnabled = false,
                            std::vector<std::string> vocabulary = {},
                            std::optional<std::string> language = std::nullopt) {
        return registry.transcribe(std::vector<float>(count, 0.1f), language, vocabulary, vadEnabled,
                                   std::make_shared<Cancellation>());
    }

    test::TemporaryFolder folder;
    fs::path resources;
    fs::path tokenizer;
    fs::path profile;
    FakeCpp cppState;
    std::shared_ptr<FakeVad> vad = std::make_shared<FakeVad>();
    std::shared_ptr<FakeParakeet> parakeet = std::make_shared<FakeParakeet>();
    std::shared_ptr<FakeSibilo> sibilo = std::make_shared<FakeSibilo>();
};

// A registry with the Parakeet fake loaded: trimming and cancelling around a recogniser.
class EngineRegistryVoiceActivityTest : public EngineRegistryTest {
protected:
    void SetUp() override {
        EngineRegistryTest::SetUp();
        registry = make();
        registry->load(EngineKind::parakeet, "/models/parakeet");
    }
    std::unique_ptr<EngineRegistry> registry;
};

// A registry with the Sibilo fake loaded: what reaches its decode.
class EngineRegistrySibiloTest : public EngineRegistryTest {
protected:
    void SetUp() override {
        EngineRegistryTest::SetUp();
        registry = make();
        registry->load(EngineKind::sibilo, "/models/sibilo");
    }
    std::optional<std::vector<int32_t>> promptFor(std::vector<std::string> vocabulary) {
        transcribe(*registry, 1600, false, std::move(vocabulary));
        return sibilo->requests.back().promptTokens;
    }
    std::unique_ptr<EngineRegistry> registry;
};

// Sibilo on model "/models/a", whose every answer the registry suspects of following the prompt.
class EngineRegistryPromptSuspicionTest : public EngineRegistryTest {
protected:
    void SetUp() override {
        EngineRegistryTest::SetUp();
        registry = make();
        registry->load(EngineKind::sibilo, "/models/a");
        sibilo->answer.suspected = true;
    }
    // A non-empty vocabulary, so a prompt is sent unless the model is blocked.
    bool prompted(EngineRegistry& on) {
        transcribe(on, 1600, false, {"x"});
        return sibilo->requests.back().promptTokens.has_value();
    }
    // Two suspected answers block model "/models/a", as the first suspicion test shows step by
    // step.
    void blockModelA() {
        prompted(*registry);
        prompted(*registry);
    }
    const fs::path policy() const { return profile / "sibilo-prompt-policy.json"; }
    std::unique_ptr<EngineRegistry> registry;
};

}  // namespace

// ---- loading and unloading ----

TEST_F(EngineRegistryTest, StartsAsWhisperCppWithNothingLoaded) {
    auto registry = make();
    EXPECT_EQ(registry->kind(), EngineKind::whisperCpp);
    // Constructing the registry opens no whisper.cpp context.
    EXPECT_EQ(cppState.contexts, 0);
}

TEST_F(EngineRegistryTest, WhisperCppLoadOpensOneContextAndTranscribesItsSegments) {
    auto registry = make();
    registry->load(EngineKind::whisperCpp, "/models/ggml.bin");
    EXPECT_EQ(cppState.contexts, 1);
    EXPECT_EQ(registry->modelKey(), "/models/ggml.bin");
    cppState.segments = {" Hallo"};
    // The leading space of the only segment is dropped, and whisper.cpp reports no confidence.
    EXPECT_EQ(transcribe(*registry), (EngineResult{"Hallo", std::nullopt, {}}));
}

TEST_F(EngineRegistryTest, ParakeetLoadGetsItsModelVocabularyAndPreload) {
    auto registry = make();
    registry->load(EngineKind::whisperCpp, "/models/ggml.bin");
    // Loading Parakeet after whisper.cpp passes the model, vocabulary path and preload flag on,
    // and switches the kind.
    registry->load(EngineKind::parakeet, "/models/parakeet", "/models/ctc", true);
    EXPECT_EQ(parakeet->path, "/models/parakeet");
    EXPECT_EQ(parakeet->vocabularyPath, std::optional<std::string>("/models/ctc"));
    EXPECT_TRUE(parakeet->preload);
    EXPECT_EQ(registry->kind(), EngineKind::parakeet);
}

TEST_F(EngineRegistryTest, ParakeetResultKeepsItsConfidenceButNotTheRecognisersWarnings) {
    auto registry = make();
    registry->load(EngineKind::parakeet, "/models/parakeet", "/models/ctc", true);
    EXPECT_EQ(transcribe(*registry), (EngineResult{"parakeet text", 0.5f, {}}));
}

TEST_F(EngineRegistryTest, UnloadReachesEveryEngineAndKeepsTheKind) {
    auto registry = make();
    registry->load(EngineKind::parakeet, "/models/parakeet", "/models/ctc", true);
    // The count is taken after the load, so only unload() itself is measured.
    const int vadUnloads = vad->unloads;
    registry->unload();
    EXPECT_EQ(vad->unloads, vadUnloads + 1);
    EXPECT_FALSE(parakeet->loaded);
    EXPECT_EQ(registry->kind(), EngineKind::parakeet);
    // Unloading clears the model key but keeps the kind; a later transcribe then fails as
    // modelUnavailable.
    EXPECT_EQ(registry->modelKey(), "");
    EXPECT_EQ(codeOf([&] { transcribe(*registry); }), EngineError::modelUnavailable);
}

TEST_F(EngineRegistryTest, AFailedLoadLeavesNothingLoadedAndTheOldKind) {
    auto registry = make();
    registry->load(EngineKind::whisperCpp, "/models/ggml.bin");
    // The whisper.cpp context is freed even though the Parakeet load fails, so the old model does
    // not survive; the kind stays whisperCpp.
    parakeet->failLoad = true;
    EXPECT_EQ(codeOf([&] { registry->load(EngineKind::parakeet, "/models/parakeet"); }), EngineError::modelLoadFailed);
    EXPECT_EQ(registry->kind(), EngineKind::whisperCpp);
    EXPECT_EQ(registry->modelKey(), "");
    EXPECT_EQ(cppState.contexts, 0);
    EXPECT_EQ(codeOf([&] { transcribe(*registry); }), EngineError::modelUnavailable);
}

TEST_F(EngineRegistryTest, AWhisperCppModelTheLibraryCannotOpenFailsTheLoad) {
    auto registry = make();
    // The library returning no context becomes modelLoadFailed, and nothing is counted as open.
    EXPECT_EQ(codeOf([&] { registry->load(EngineKind::whisperCpp, "/models/missing.bin"); }),
              EngineError::modelLoadFailed);
    EXPECT_EQ(cppState.contexts, 0);
    EXPECT_EQ(registry->modelKey(), "");
}

// ---- vocabulary preparation ----

TEST_F(EngineRegistryTest, PrepareVocabularyWithoutALoadedParakeetReachesNothing) {
    auto registry = make();
    // Called with nothing loaded, then with whisper.cpp, then with Sibilo loaded; none of these
    // reaches the Parakeet fake.
    registry->prepareVocabulary(true);  // nothing loaded
    registry->load(EngineKind::whisperCpp, "/models/ggml.bin");
    registry->prepareVocabulary(true);
    registry->load(EngineKind::sibilo, "/models/sibilo");
    registry->prepareVocabulary(true);
    EXPECT_TRUE(parakeet->prepared.empty());
}

TEST_F(EngineRegistryTest, PrepareVocabularyReachesALoadedParakeet) {
    auto registry = make();
    registry->load(EngineKind::parakeet, "/models/parakeet");
    registry->prepareVocabulary(true);
    // Each call reaches the fake once, in call order, with its flag unchanged.
    registry->prepareVocabulary(false);
    EXPECT_EQ(parakeet->prepared, (std::vector<bool>{true, false}));
}

TEST_F(EngineRegistryTest, PrepareVocabularyAfterUnloadReachesNothing) {
    auto registry = make();
    registry->load(EngineKind::parakeet, "/models/parakeet");
    registry->unload();
    registry->prepareVocabulary(true);
    EXPECT_TRUE(parakeet->prepared.empty());
}

// ---- voice activity and cancellation ----

TEST_F(EngineRegistryVoiceActivityTest, TheRecogniserGetsOnlyTheKeptSpeech) {
    // Half of the 1600 samples are kept, so the recogniser sees 800 and no warning is added.
    vad->keep = 800;
    EXPECT_TRUE(transcribe(*registry, 1600, true).warnings.empty());
    EXPECT_EQ(parakeet->lastCount, 800u);
}

TEST_F(EngineRegistryVoiceActivityTest, AnUnavailableDetectorPassesTheWholeRecordingWithAWarning) {
    vad->keep = 800;
    // When the detector is unavailable, keep is ignored: all 1600 samples pass through with a
    // VAD_UNAVAILABLE warning.
    vad->unavailable = true;
    EXPECT_EQ(transcribe(*registry, 1600, true).warnings, std::vector<std::string>{"VAD_UNAVAILABLE"});
    EXPECT_EQ(parakeet->lastCount, 1600u);
}

TEST_F(EngineRegistryVoiceActivityTest, WithVoiceActivityOffTheDetectorIsNotAsked) {
    vad->keep = 800;
    EXPECT_TRUE(transcribe(*registry, 1600, false).warnings.empty());
    // With VAD off the detector is never asked, even though keep would trim.
    EXPECT_EQ(vad->calls, 0);
    EXPECT_EQ(parakeet->lastCount, 1600u);
}

TEST_F(EngineRegistryVoiceActivityTest, NoSpeechFromTheDetectorIsNoSpeech) {
    vad->noSpeech = true;
    EXPECT_EQ(codeOf([&] { transcribe(*registry, 1600, true); }), EngineError::noSpeech);
}

TEST_F(EngineRegistryVoiceActivityTest, ACancelledTranscriptionEndsBeforeTheDetector) {
    // The token is cancelled before the call, so the registry stops before asking the detector.
    auto cancelled = std::make_shared<Cancellation>();
    cancelled->cancel();
    EXPECT_THROW(registry->transcribe(std::vector<float>(10), std::nullopt, {}, true, cancelled), CancellationError);
    EXPECT_EQ(vad->calls, 0);
}

// ---- empty results ----

TEST_F(EngineRegistryTest, EmptyWhisperCppTextIsAnEmptyResult) {
    auto registry = make();
    registry->load(EngineKind::whisperCpp, "/models/ggml.bin");
    cppState.segments = {};
    EXPECT_EQ(transcribe(*registry).text, "");
}

TEST_F(EngineRegistryTest, TrimmingThatKeepsNothingHandsWhisperCppNoSamples) {
    auto registry = make();
    registry->load(EngineKind::whisperCpp, "/models/ggml.bin");
    // Keeping zero samples leaves nothing to decode; lastCount is preset to 99 and stays 99, so no
    // decode ran, and the text is empty even though a segment is scripted.
    vad->keep = 0;
    cppState.segments = {"earlier"};
    cppState.lastCount = 99;
    EXPECT_EQ(transcribe(*registry, 16000, true).text, "");
    EXPECT_EQ(cppState.lastCount, 99u);
}

TEST_F(EngineRegistrySibiloTest, EmptySibiloTextIsNoSpeech) {
    // Unlike whisper.cpp, an empty Sibilo text is reported as noSpeech, not as an empty result.
    sibilo->answer.result.text = "";
    EXPECT_EQ(codeOf([&] { transcribe(*registry); }), EngineError::noSpeech);
}

// ---- loading Sibilo ----

TEST_F(EngineRegistryTest, SibiloRefusesARelativeOrEmptyModelPath) {
    auto registry = make();
    // A relative path and an empty path are both refused before the fake's load is called.
    for (const char* path : {"models/x", ""}) {
        EXPECT_EQ(codeOf([&] { registry->load(EngineKind::sibilo, path); }), EngineError::modelLoadFailed) << path;
    }
    EXPECT_EQ(sibilo->loads, 0);
}

TEST_F(EngineRegistryTest, SibiloLoadFindsTheTokenizerInTheResourceBundle) {
    auto registry = make();
    registry->load(EngineKind::sibilo, "/models/sibilo");
    // The tokenizer folder comes from the resource bundle found by the search folders set up in
    // make().
    EXPECT_EQ(sibilo->tokenizerFolder, tokenizer);
    EXPECT_EQ(registry->kind(), EngineKind::sibilo);
    registry->unload();
    EXPECT_EQ(sibilo->unloads, 1);
}

TEST_F(EngineRegistryTest, SibiloLoadFailsOnAnEmptyTokenizerFile) {
    auto registry = make();
    // An empty tokenizer.json fails with modelLoadFailed, while "{}" passes.
    test::TemporaryFolder::write(tokenizer / "tokenizer.json", "");
    EXPECT_EQ(codeOf([&] { registry->load(EngineKind::sibilo, "/models/sibilo"); }), EngineError::modelLoadFailed);
    EXPECT_EQ(sibilo->loads, 0);
    EXPECT_EQ(registry->modelKey(), "");
}

TEST_F(EngineRegistryTest, SibiloLoadWithoutTheTokenizerConfigFailsWithTheFileError) {
    auto registry = make();
    fs::remove(tokenizer / "tokenizer_config.json");
    // A missing tokenizer config escapes as the filesystem error itself, not wrapped as an
    // EngineError.
    EXPECT_THROW(registry->load(EngineKind::sibilo, "/models/sibilo"), fs::filesystem_error);
    EXPECT_EQ(sibilo->loads, 0);
    EXPECT_EQ(registry->modelKey(), "");
}

// Without the bundle (a packaging fault) the load cannot succeed.
TEST_F(EngineRegistryTest, SibiloLoadWithoutTheResourceBundleFails) {
    auto registry = make();
    // With the bundle gone, none of the search folders holds it.
    fs::remove_all(resources);
    EXPECT_EQ(codeOf([&] { registry->load(EngineKind::sibilo, "/models/sibilo"); }), EngineError::modelLoadFailed);
    EXPECT_EQ(sibilo->loads, 0);
    EXPECT_EQ(registry->modelKey(), "");
}

// ---- the resource bundle ----

TEST(ResourceBundleTest, TheFirstFolderHoldingTheBundleWins) {
    test::TemporaryFolder folder;
    const fs::path first = folder.path() / "first";
    const fs::path second = folder.path() / "second";
    fs::create_directories(second / ResourceBundle::engineBundleName / "Tokenizer");
    // With only the second folder holding the bundle, the search falls through to it.
    EXPECT_EQ(ResourceBundle::locateFolder({first, second}, "Tokenizer"),
              second / ResourceBundle::engineBundleName / "Tokenizer");
    fs::create_directories(first / ResourceBundle::engineBundleName / "Tokenizer");
    // Once both folders hold it, the earlier entry in the list wins.
    EXPECT_EQ(ResourceBundle::locateFolder({first, second}, "Tokenizer"),
              first / ResourceBundle::engineBundleName / "Tokenizer");
}

TEST(ResourceBundleTest, AFolderNoneHoldsIsNotFound) {
    test::TemporaryFolder folder;
    const fs::path first = folder.path() / "first";
    fs::create_directories(first / ResourceBundle::engineBundleName / "Tokenizer");
    EXPECT_EQ(ResourceBundle::locateFolder({first}, "Other"), std::nullopt);
    EXPECT_EQ(ResourceBundle::locateFolder({}, "Tokenizer"), std::nullopt);
}

TEST(ResourceBundleTest, AFileWhereTheFolderBelongsDoesNotCount) {
    test::TemporaryFolder folder;
    // A file placed where the Tokenizer folder would be is not accepted as that folder.
    test::TemporaryFolder::write(folder.path() / "third" / ResourceBundle::engineBundleName / "Tokenizer", "x");
    EXPECT_EQ(ResourceBundle::locateFolder({folder.path() / "third"}, "Tokenizer"), std::nullopt);
}

TEST(ResourceBundleTest, TheProgramsOwnFolderIsSearchedFirst) {
    const auto defaults = ResourceBundle::defaultSearchFolders();
    ASSERT_FALSE(defaults.empty());
    // The first default is the folder of the running executable, as resolved from /proc/self/exe.
    EXPECT_EQ(defaults.front(), fs::read_symlink("/proc/self/exe").parent_path());
}

// ---- what reaches the Sibilo decode ----

// Window, tail, chunking and language rules are the Sibilo side's (SibiloRecognitionTest).
TEST_F(EngineRegistrySibiloTest, TheSamplesAndTheLanguageReachTheDecodeAsTheyCame) {
    // The sample counts pass unchanged, including 480000 and 480001.
    for (const size_t samples : {size_t{480000}, size_t{480001}, size_t{1600}}) {
        EXPECT_EQ(transcribe(*registry, samples).text, "sibilo text");
        EXPECT_EQ(sibilo->counts.back(), samples);
    }
    for (const std::optional<std::string>& given :
         std::vector<std::optional<std::string>>{std::nullopt, "", "auto", "Auto", "de"}) {
        transcribe(*registry, 1600, false, {}, given);
        EXPECT_EQ(sibilo->requests.back().language, given);
    }
}

// ---- the vocabulary prompt ----

TEST_F(EngineRegistrySibiloTest, NoVocabularyMeansNoPromptAndNothingTokenized) {
    // With an empty vocabulary the tokenizer is never asked.
    EXPECT_EQ(promptFor({}), std::nullopt);
    EXPECT_TRUE(sibilo->tokens->texts.empty());
}

TEST_F(EngineRegistrySibiloTest, TheVocabularyIsJoinedAndItsSpecialIdsLeftOut) {
    EXPECT_EQ(promptFor({"Norvel", "Sibilo"}), (std::vector<int32_t>{11, 12}));
    // The terms are joined with ", " behind a leading space.
    EXPECT_EQ(sibilo->tokens->texts.back(), " Norvel, Sibilo");
}

TEST_F(EngineRegistrySibiloTest, ThePromptKeepsTheFirst60OrdinaryIds) {
    // The ids are 100..174 (75 of them); 50300 goes in at index 5, which makes 76 ids. The first
    // 60 ordinary ones are 100..159.
    std::vector<int32_t> many(75);
    std::iota(many.begin(), many.end(), 100);
    many.insert(many.begin() + 5, 50300);  // special ids never count towards the 60
    sibilo->tokens->script = [&](const std::string&) { return many; };
    std::vector<int32_t> first60(60);
    std::iota(first60.begin(), first60.end(), 100);
    EXPECT_EQ(promptFor({"x"}), first60);
}

TEST_F(EngineRegistrySibiloTest, OnlySpecialIdsGiveNoPrompt) {
    // Both ids are special, so nothing ordinary is left and no prompt is sent.
    sibilo->tokens->script = [](const std::string&) { return std::vector<int32_t>{50257, 50300}; };
    EXPECT_EQ(promptFor({"x"}), std::nullopt);
}

TEST_F(EngineRegistrySibiloTest, WithoutATokenizerThereIsNoPrompt) {
    sibilo->withTokenizer = false;
    EXPECT_EQ(promptFor({"x"}), std::nullopt);
}

// ---- suspected prompts ----

TEST_F(EngineRegistryPromptSuspicionTest, TheSecondSuspicionSwitchesThePromptOffAndIsStored) {
    // The first suspicion is only remembered in memory, and no policy file exists yet.
    EXPECT_TRUE(prompted(*registry));
    EXPECT_FALSE(fs::exists(policy()));
    EXPECT_TRUE(prompted(*registry));  // the second is still prompted
    // The second suspicion writes the model into the policy file, with slashes escaped; from the
    // third transcription on, no prompt is sent.
    EXPECT_EQ(test::TemporaryFolder::read(policy()), R"(["\/models\/a"])");
    EXPECT_FALSE(prompted(*registry));
}

TEST_F(EngineRegistryPromptSuspicionTest, ABlockedModelStaysBlockedWhenLoadedAgain) {
    blockModelA();
    // Loading the same model path again keeps the block.
    registry->load(EngineKind::sibilo, "/models/a");
    EXPECT_FALSE(prompted(*registry));
}

TEST_F(EngineRegistryPromptSuspicionTest, AnotherModelIsStillPrompted) {
    blockModelA();
    // The block is keyed by model path, so "/models/b" is still prompted.
    registry->load(EngineKind::sibilo, "/models/b");
    sibilo->answer.suspected = false;
    EXPECT_TRUE(prompted(*registry));
}

TEST_F(EngineRegistryPromptSuspicionTest, ALaterProcessReadsTheStoredDecision) {
    blockModelA();
    // A new registry on the same profile reads the stored policy file when it starts.
    auto later = make();
    later->load(EngineKind::sibilo, "/models/a");
    EXPECT_FALSE(prompted(*later));
    EXPECT_EQ(later->blockedModels(), std::set<std::string>{"/models/a"});
}

TEST_F(EngineRegistryTest, UnwritablePolicyFileGivesOneLinePerAttemptAndStillStopsPrompts) {
    // This profile folder does not exist, so writing the policy file fails.
    const fs::path gone = folder.path() / "no-such-profile";
    auto registry = make(gone);
    registry->load(EngineKind::sibilo, "/models/a");
    sibilo->answer.suspected = true;
    test::StandardErrorCapture capture;
    transcribe(*registry, 1600, false, {"x"});
    transcribe(*registry, 1600, false, {"x"});
    // One warning line for the one write attempt made on the second suspicion.
    EXPECT_EQ(capture.text(), "PROMPT_POLICY_WRITE_FAILED\n");
    // The block still takes effect in memory, and the profile folder is not created.
    EXPECT_EQ(registry->blockedModels(), std::set<std::string>{"/models/a"});
    transcribe(*registry, 1600, false, {"x"});
    EXPECT_FALSE(sibilo->requests.back().promptTokens.has_value());
    EXPECT_FALSE(fs::exists(gone));
}

// ---- the prompt policy file ----

TEST(PromptPolicyTest, EncodesTheSortedPathsEscaped) {
    EXPECT_EQ(PromptPolicy::encode({}), "[]");
    // Sorted by bytes, so "/a/M" comes before "/a/m" because 'M' is less than 'm'.
    EXPECT_EQ(PromptPolicy::encode({"/b/m", "/a/m", "/a/M"}), R"(["\/a\/M","\/a\/m","\/b\/m"])");
    EXPECT_EQ(PromptPolicy::encode({"q\"b\\s\nt\t\x01"
                                    "\xC3\xBC"}),
              "[\"q\\\"b\\\\s\\nt\\t\\u0001\xC3\xBC\"]");
}

TEST(PromptPolicyTest, ReadsOnlyAnArrayOfStrings) {
    test::TemporaryFolder folder;
    const fs::path file = folder.path() / PromptPolicy::fileName;
    struct Case {
        const char* content;
        std::set<std::string> expected;
    };
    // Duplicates collapse into a set. An object, an array with a non-string, an empty file,
    // invalid UTF-8 and trailing text each give the empty set, not a partial result.
    for (const Case& c : std::vector<Case>{{R"(["\/a","/b","\/a"])", {"/a", "/b"}},
                                           {R"({"\/a": true})", {}},
                                           {R"(["\/a", 1])", {}},
                                           {"", {}},
                                           {"[\"\xFF\"]", {}},
                                           {"[] trailing", {}}}) {
        test::TemporaryFolder::write(file, c.content);
        EXPECT_EQ(PromptPolicy::read(file), c.expected) << c.content;
    }
    // A missing file also reads as the empty set, not as an error.
    EXPECT_TRUE(PromptPolicy::read(folder.path() / "missing.json").empty());
}

TEST(PromptPolicyTest, WritesTheFileWholeAndLeavesNoTemporaryFile) {
    test::TemporaryFolder folder;
    const fs::path file = folder.path() / PromptPolicy::fileName;
    // write returns true on success; the content matches encode's format and reads back as the
    // same set.
    ASSERT_TRUE(PromptPolicy::write(file, {"/m/x", "/m/y"}));
    EXPECT_EQ(test::TemporaryFolder::read(file), R"(["\/m\/x","\/m\/y"])");
    EXPECT_EQ(PromptPolicy::read(file), (std::set<std::string>{"/m/x", "/m/y"}));
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

// ---- hostile paths and long vocabularies ----

TEST_F(EngineRegistryTest, APathWithANulFailsTheLoadInsteadOfNamingAShorterOne) {
    struct Case {
        EngineKind kind;
        std::string path;
        std::optional<std::string> vocabularyPath;
    };
    // 16 bytes of path, then NUL and "junk", 21 bytes in all; a C string would stop at the NUL and
    // name "/models/ggml.bin".
    const std::string cut("/models/ggml.bin\0junk", 21);
    const std::vector<Case> cases = {
        {EngineKind::whisperCpp, cut, std::nullopt},
        {EngineKind::parakeet, std::string("/models/parakeet\0", 17), std::nullopt},
        {EngineKind::parakeet, "/models/parakeet", std::string("/models/ctc\0/x", 14)},
        {EngineKind::sibilo, std::string("/models/sibilo\0x", 16), std::nullopt},
    };
    auto registry = make();
    for (const Case& c : cases) {
        // whisper.cpp is loaded again in each round, so each rejected load must also drop it,
        // leaving no open context.
        registry->load(EngineKind::whisperCpp, "/models/ggml.bin");
        EXPECT_EQ(codeOf([&] { registry->load(c.kind, c.path, c.vocabularyPath); }), EngineError::modelLoadFailed)
            << c.path;
        EXPECT_EQ(cppState.contexts, 0);
        EXPECT_FALSE(parakeet->loaded);
        EXPECT_EQ(sibilo->loads, 0);
        EXPECT_EQ(registry->modelKey(), "");
    }
}

TEST_F(EngineRegistrySibiloTest, ALongVocabularyIsTokenizedOnlyAsFarAsThePromptNeeds) {
    // One ordinary id per byte, and a special id for every "!" byte.
    sibilo->tokens->script = [](const std::string& text) {
        std::vector<int32_t> ids;
        for (const char c : text) ids.push_back(c == '!' ? 50300 : static_cast<unsigned char>(c));
        return ids;
    };
    struct Case {
        const char* name;
        std::vector<std::string> vocabulary;
        // Under the expected length, the registry stops encoding right after the comma of a
        // separator. For a single 9000-byte term, that separator starts at 1 + 9000 = 9001, so
        // 9002 bytes are encoded.
        std::size_t encodedBytes;  // of the last text encoded; 0: the whole text
    };
    const std::string bang(5000, '!');
    // In the long case the whole text is 1 + 1024·4 + 1023·2 = 6143 bytes, so encoding stops well
    // short of it.
    const std::vector<Case> cases = {
        {"short", {"Norvel", "Sibilo"}, 0},
        {"long", std::vector<std::string>(1024, "term"), 4098},  // the first ", " at or past 4096 bytes
        {"only special ids at first", {bang, bang, "late", "words"}, 0},
        {"one term beyond the prefix", {std::string(9000, 'w'), "x"}, 9002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sibilo->tokens->texts.clear();
        transcribe(*registry, 1600, false, c.vocabulary);
        // Rebuilds the text the way the registry joins it: a leading space, then ", " between
        // terms.
        std::string whole = " ";
        for (std::size_t i = 0; i < c.vocabulary.size(); ++i) whole += (i > 0 ? ", " : "") + c.vocabulary[i];
        ASSERT_FALSE(sibilo->tokens->texts.empty());
        const std::string& encoded = sibilo->tokens->texts.back();
        EXPECT_EQ(encoded.size(), c.encodedBytes == 0 ? whole.size() : c.encodedBytes);
        EXPECT_TRUE(whole.starts_with(encoded));
        // The ids are those of the whole text: its first 60 ordinary ones.
        std::vector<int32_t> expected;
        // Even when only a prefix was encoded, the prompt must equal the first 60 ordinary ids of
        // the whole text.
        for (const int32_t id : sibilo->tokens->script(whole)) {
            if (expected.size() < 60 && id < 50257) expected.push_back(id);
        }
        EXPECT_EQ(sibilo->requests.back().promptTokens, expected);
    }
}
