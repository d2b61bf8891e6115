#include "CgroupTree.h"
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/RecordingMemoryNeed.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"
#include "StandardErrorCapture.h"
#include "TemporaryFolder.h"
#include "TestModels/SileroVadTestModel.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdint>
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

namespace {

// A registry on the echo recogniser that weighs against a machine with `availableKiB` to give, a
// cgroup without limits, and the default trimming for `profile`.
struct ShortOfMemory {
    ShortOfMemory(const std::filesystem::path& profile, std::uint64_t availableKiB)
        : cgroups("0::/job\n", test::unifiedCgroupMount, {}) {
        meminfo = profile / "meminfo";
        test::TemporaryFolder::write(
            meminfo, "MemTotal: 8000000 kB\nMemAvailable: " + std::to_string(availableKiB) + " kB\nSwapFree: 0 kB\n");
        EngineComponents components = makeDefaultEngineComponents(profile);
        components.parakeet = std::make_shared<EchoRecogniser>();
        EngineRegistryOptions options;
        options.cgroups = cgroups.sources();
        options.meminfo = meminfo;
        registry = std::make_unique<EngineRegistry>(profile, components, options);
        registry->load(EngineKind::parakeet, "/models/parakeet");
    }

    test::CgroupTree cgroups;
    std::filesystem::path meminfo;
    std::unique_ptr<EngineRegistry> registry;
};

}  // namespace

// Trimming that needs more than can be had is not begun: its detector is not made, the recording
// is recognised untouched with the warning, and the lines say why.
TEST(VoiceActivityRegistryModelTest, TrimmingThatDoesNotFitIsSkippedWithTheWarning) {
    const test::TemporaryFolder folder("vad-memory");
    const auto detectorModel = folder.path() / "vad-models" / SileroVadModel::kSileroModelFileName;
    std::filesystem::create_directories(detectorModel.parent_path());
    writeSileroVadModel(detectorModel, {.decision = SpeechDecision::neverSpeech});
    // The recording's own need fits in 2 MiB; trimming's detector alone needs more.
    ShortOfMemory machine(folder.path(), 2048);
    const std::vector<float> samples(16000, 0.01f);

    test::StandardErrorCapture stderrCapture;
    const EngineResult result =
        machine.registry->transcribe(samples, std::nullopt, {}, true, std::make_shared<Cancellation>());
    EXPECT_EQ(result.warnings, std::vector<std::string>{"VAD_UNAVAILABLE"});
    EXPECT_EQ(result.text, "16000");  // a detector that was made would have found no speech
    const std::uint64_t trimmingMiB =
        (machine.registry->recordingNeed(samples.size(), true).trimming.resident + (1 << 20) - 1) >> 20;
    EXPECT_EQ(stderrCapture.count("RECORDING_MEMORY_SHORT:" + std::to_string(trimmingMiB) + ":2:available"), 1u)
        << stderrCapture.text();
    EXPECT_EQ(stderrCapture.count("VAD_UNAVAILABLE"), 1u);
    EXPECT_EQ(stderrCapture.count("VAD_CHUNK_PROCESSED"), 0u);
}

// A recording whose transcription cannot fit is refused before a sample is read, with its line;
// one that fits is admitted.
TEST(VoiceActivityRegistryModelTest, ARecordingThatCannotFitIsRefusedWithItsLine) {
    const test::TemporaryFolder folder("recording-memory");
    ShortOfMemory machine(folder.path(), 1024);
    test::StandardErrorCapture stderrCapture;
    EXPECT_NO_THROW(machine.registry->admitRecording(16000));
    // A minute of floats is 3.66 MiB, shown rounded up; the machine's 1 MiB is shown as it is.
    EXPECT_THROW(machine.registry->admitRecording(60 * 16000), RecordingMemoryError);
    EXPECT_EQ(stderrCapture.text(), "RECORDING_MEMORY_SHORT:4:1:available\n");
}

// The line rounds the need up and what can be had down, so it never shows a need that fits.
TEST(RecordingMemoryLineTest, RoundsTheNeedUpAndWhatCanBeHadDown) {
    constexpr std::uint64_t mebibyte = 1 << 20;
    const struct {
        MemoryShortage shortage;
        const char* line;
    } cases[] = {
        {{1, 0, MemoryBound::cgroup}, "RECORDING_MEMORY_SHORT:1:0:cgroup"},
        {{5 * mebibyte, 5 * mebibyte - 1, MemoryBound::available}, "RECORDING_MEMORY_SHORT:5:4:available"},
        {{5 * mebibyte + 1, 5 * mebibyte, MemoryBound::addressSpace}, "RECORDING_MEMORY_SHORT:6:5:addressSpace"},
        {{3 * mebibyte, 2 * mebibyte + mebibyte / 2, MemoryBound::data}, "RECORDING_MEMORY_SHORT:3:2:data"},
    };
    for (const auto& c : cases) EXPECT_EQ(RecordingMemoryError::recordingMemoryShortLine(c.shortage), c.line);
}
