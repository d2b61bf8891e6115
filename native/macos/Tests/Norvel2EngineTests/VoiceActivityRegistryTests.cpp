#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"
#include "StandardErrorCapture.h"
#include "TemporaryFolder.h"
#include "TestModels/SileroVadTestModel.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace norvel2;

namespace {

// Recognition itself is not under test here; a recogniser that answers at once keeps the
// test about trimming.
class EchoRecogniser final : public ParakeetComponent {
public:
    void load(const std::string&, const std::optional<std::string>&, bool) override {}
    void unload() override {}
    void prepareVocabulary(bool) override {}
    EngineResult transcribe(const std::vector<float>& samples, const std::optional<std::string>&,
                            const std::vector<std::string>&, const std::shared_ptr<Cancellation>&) override {
        return EngineResult{std::to_string(samples.size()), std::nullopt, {}};
    }
};

}  // namespace

// The registry's default components trim with the Silero detector in <profile>/vad-models.
TEST(VoiceActivityRegistryModelTest, TrimsThroughTheRegistryWithTheProfilesDetector) {
    const test::TemporaryFolder folder("vad-registry");
    const std::filesystem::path& profile = folder.path();
    const auto detectorModel = profile / "vad-models" / SileroVadModel::kSileroModelFileName;

    EngineComponents components = makeDefaultEngineComponents(profile);
    components.parakeet = std::make_shared<EchoRecogniser>();
    EngineRegistry registry(profile, components);
    registry.load(EngineKind::parakeet, "/models/parakeet");
    const std::vector<float> samples(16000, 0.01f);
    auto transcribe = [&](bool vadEnabled) {
        return registry.transcribe(samples, std::nullopt, {}, vadEnabled, std::make_shared<Cancellation>());
    };

    {
        // No detector model yet: the recording goes on untouched, with the warning.
        test::StandardErrorCapture stderrCapture;
        const EngineResult result = transcribe(true);
        EXPECT_EQ(result.warnings, std::vector<std::string>{"VAD_UNAVAILABLE"});
        EXPECT_EQ(result.text, "16000");
        EXPECT_EQ(stderrCapture.count("VAD_UNAVAILABLE"), 1u);
        EXPECT_TRUE(transcribe(false).warnings.empty());
    }
    std::filesystem::create_directories(detectorModel.parent_path());
    writeSileroVadModel(detectorModel, {.decision = SpeechDecision::alwaysSpeech});
    {
        // The next transcription tries the detector again and finds it.
        test::StandardErrorCapture stderrCapture;
        const EngineResult result = transcribe(true);
        EXPECT_TRUE(result.warnings.empty());
        EXPECT_EQ(result.text, "16000");
        EXPECT_EQ(stderrCapture.count("VAD_SAMPLES:16000:16000"), 1u);
    }

    // A new load drops the detector, so the replaced model file is read on next use.
    writeSileroVadModel(detectorModel, {.decision = SpeechDecision::neverSpeech});
    registry.load(EngineKind::parakeet, "/models/parakeet");
    try {
        transcribe(true);
        ADD_FAILURE() << "expected noSpeech";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.code(), EngineError::noSpeech);
    }
}
