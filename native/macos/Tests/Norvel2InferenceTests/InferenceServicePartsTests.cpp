#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Norvel2Contract/FrameEncoding.h"
#include "Norvel2Engine/EngineComponents.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "Norvel2Engine/Registry/ResourceBundle.h"
#include "Norvel2Host/FrameWriter.h"
#include "Norvel2Inference/InferenceArguments.h"
#include "Norvel2Inference/InferenceService.h"
#include "TemporaryFolder.h"

namespace norvel2 {
namespace {

// Stand-ins for the three engines that only note which of them was handed a model, by the
// name the wire gives that engine.
std::vector<std::pair<std::string, std::string>> loads;  // engine, model path

// The loader hands back a non-null handle so the load counts as succeeded; the remaining callbacks
// return zero or an empty string and touch nothing.
const WhisperLibrary whisperNotingLoads{
    [](const char* path, whisper_context_params, WhisperLoadWeighing&) -> whisper_context* {
        loads.emplace_back("whisperCpp", path);
        return reinterpret_cast<whisper_context*>(0x1);
    },
    [](whisper_context*) {},
    [](whisper_context*, whisper_full_params, const float*, int) { return 0; },
    [](whisper_context*) { return 0; },
    [](whisper_context*, int) { return ""; },
};

struct ParakeetNotingLoads final : ParakeetComponent {
    void load(const std::string& path, const std::optional<std::string>&, bool) override {
        loads.emplace_back("parakeet", path);
    }
    void unload() override {}
    void prepareVocabulary(bool) override {}
    EngineResult transcribe(const std::vector<float>&, const std::optional<std::string>&,
                            const std::vector<std::string>&, const std::shared_ptr<Cancellation>&) override {
        return {};
    }
};

struct SibiloNotingLoads final : SibiloComponent {
    // Lets loaded() report true after load() and false again after unload(), as the registry may
    // query it between the two.
    bool isLoaded = false;
    void load(const std::string& modelFolder, const std::filesystem::path&) override {
        loads.emplace_back("sibilo", modelFolder);
        isLoaded = true;
    }
    bool loaded() const override { return isLoaded; }
    void unload() override { isLoaded = false; }
    std::shared_ptr<const SibiloTokenizer> tokenizer() const override { return nullptr; }
    SibiloRecognition recognizeWhisper(const std::vector<float>&, const SibiloDecodeRequest&,
                                       const std::shared_ptr<Cancellation>&) override {
        return {};
    }
};

// A model request's engine is the engine that loads the model: each wire name the contract
// allows reaches the engine of that name, and no other.
TEST(EngineKindTest, EveryWireEngineNamesItsOwnKind) {
    test::TemporaryFolder folder("engine-kind");
    // The engine bundle's Tokenizer folder is created under the resource search folder, holding
    // two files that are each an empty JSON object.
    const auto tokenizer = folder.path() / "resources" / ResourceBundle::engineBundleName / "Tokenizer";
    test::TemporaryFolder::write(tokenizer / "tokenizer.json", "{}");
    test::TemporaryFolder::write(tokenizer / "tokenizer_config.json", "{}");
    EngineRegistryOptions options;
    options.whisperLibrary = &whisperNotingLoads;
    options.resourceSearchFolders = {folder.path() / "resources"};
    EngineRegistry registry(folder.path(),
                            EngineComponents{makeUnavailableVoiceActivity(), std::make_shared<ParakeetNotingLoads>(),
                                             std::make_shared<SibiloNotingLoads>()},
                            options);

    const auto& names = ValueSetTraits<contract::InferenceEngine>::rawValues;
    ASSERT_FALSE(names.empty());
    // Every raw value the contract lists is tried, so adding an engine to the contract without
    // routing it in the registry fails here.
    for (const std::string_view name : names) {
        loads.clear();
        // The path carries the engine's name, so a load that reaches the wrong engine shows up as
        // a mismatched pair, not only as a wrong count.
        const std::string path = "/models/" + std::string(name);
        registry.load(engineKind(*fromRawValue<contract::InferenceEngine>(name)), path);
        EXPECT_EQ(loads, (std::vector<std::pair<std::string, std::string>>{{std::string(name), path}})) << name;
    }
    // Unloads after the loop because each pass loads over whatever the previous pass left in the
    // registry.
    registry.unload();
    // Any other name is refused by the contract before the service sees it.
    for (const char* name : {"", "WhisperCpp", "coreml"})
        EXPECT_FALSE(fromRawValue<contract::InferenceEngine>(name).has_value()) << name;
}

TEST(InferenceArgumentsTest, CommandLineTable) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<pid_t> pid;
    };
    // Exactly three arguments are accepted: program, audio folder and a process ID. The ID must be
    // plain decimal with at most a leading plus and must lie from 2 to 2147483647, so 1,
    // negatives, spaces, trailing letters, an empty string, a lone plus and anything past the
    // 32-bit maximum all give nullopt.
    const std::vector<Case> cases = {
        {{"prog", "/a", "1234"}, 1234},
        {{"prog", "/a", "+5"}, 5},
        {{"prog", "/a", "2"}, 2},
        {{"prog", "/a", "2147483647"}, 2147483647},
        {{"prog", "/a", "1"}, std::nullopt},
        {{"prog", "/a", "-5"}, std::nullopt},
        {{"prog", "/a", "12abc"}, std::nullopt},
        {{"prog", "/a", ""}, std::nullopt},
        {{"prog", "/a", "+"}, std::nullopt},
        {{"prog", "/a", " 12"}, std::nullopt},
        {{"prog", "/a", "2147483648"}, std::nullopt},
        {{"prog", "/a", "99999999999999999999999"}, std::nullopt},
        {{"prog", "/a"}, std::nullopt},
        {{"prog"}, std::nullopt},
        {{"prog", "/a", "12", "extra"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parseInferenceArguments(c.arguments);
        // back() names the case in failure output; for the one-argument case it prints "prog".
        ASSERT_EQ(parsed.has_value(), c.pid.has_value()) << c.arguments.back();
        if (parsed) {
            EXPECT_EQ(parsed->mainProcessID, *c.pid);
        }
    }
}

TEST(InferenceArgumentsTest, ProfileFolderIsTheParentOfAnAudioFolder) {
    // Only a final component spelled exactly "audio" is stripped, with or without a trailing
    // slash; "Audio" or any other name is returned unchanged.
    EXPECT_EQ(profileFolder("/p/audio"), std::filesystem::path("/p"));
    EXPECT_EQ(profileFolder("/p/audio/"), std::filesystem::path("/p"));
    EXPECT_EQ(profileFolder("/p/Audio"), std::filesystem::path("/p/Audio"));
    EXPECT_EQ(profileFolder("/p/recordings"), std::filesystem::path("/p/recordings"));
}

TEST(TranscriptionPayloadTest, DurationsAndOptionalKeys) {
    const Schema payload =
        transcriptionPayload("s", EngineResult{"hallo", std::nullopt, {}}, 16000, 1'000'000, 3'500'000);
    EXPECT_EQ(payload.sessionID, "s");
    EXPECT_EQ(payload.text, "hallo");
    EXPECT_EQ(payload.durations, (Durations{.audioMS = 1000.0, .inferenceMS = 2.5}));
    EXPECT_FALSE(payload.confidence.has_value());
    EXPECT_FALSE(payload.warnings.has_value());

    // With zero samples and zero stamps the payload is still built; a float confidence of 0.5
    // reaches the payload as exactly 0.5, and one warning makes the warnings key present.
    const Schema warned = transcriptionPayload("s", EngineResult{"x", 0.5f, {"VAD_UNAVAILABLE"}}, 0, 0, 0);
    EXPECT_EQ(warned.confidence, 0.5);
    EXPECT_EQ(warned.warnings, std::vector<std::string>{"VAD_UNAVAILABLE"});
}

TEST(TranscriptionPayloadTest, OddConfidenceNeverBreaksTheFrame) {
    struct Case {
        float confidence;
        std::optional<double> expected;
    };
    // Non-finite confidences leave the key out, while finite ones are clamped into 0 to 1, so 1.5
    // becomes 1.0 and -0.25 becomes 0.0.
    const std::vector<Case> cases = {
        {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
        {std::numeric_limits<float>::infinity(), std::nullopt},
        {-std::numeric_limits<float>::infinity(), std::nullopt},
        {1.5f, 1.0},
        {-0.25f, 0.0},
        {1.0f, 1.0},
        {0.0f, 0.0},
    };
    for (const auto& c : cases) {
        const Schema payload = transcriptionPayload("s", EngineResult{"t", c.confidence, {}}, 16000, 0, 1);
        EXPECT_EQ(payload.confidence, c.expected) << c.confidence;
        // Each payload, whatever its confidence, must still encode into a complete frame without
        // throwing.
        EXPECT_NO_THROW(makeFrame("id", rawValue(MessageType::transcriptionResult), payload.toJSON(), "r"))
            << c.confidence;
    }
}

}  // namespace
}  // namespace norvel2
