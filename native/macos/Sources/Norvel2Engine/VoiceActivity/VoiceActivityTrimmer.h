#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "Norvel2Engine/EngineComponents.h"
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"
#include "Norvel2Engine/VoiceActivity/SpeechProbabilityModel.h"
#include "Norvel2Engine/VoiceActivity/SpeechSegmentation.h"

namespace norvel2 {

// Trims silence from a recording before recognition: a streaming speech probability model
// scores each chunk, the segmentation turns the scores into speech segments, and only those
// are kept. The model is created on first use from the model folder and dropped by unload()
// or by any model failure, so a missing model is tried again on the next call.
// Calls are serialised; the trimming polls the transcription's stop token between chunks.
class VoiceActivityTrimmer final : public VoiceActivityComponent {
public:
    explicit VoiceActivityTrimmer(std::filesystem::path directory,
                                  SpeechProbabilityModelFactory factory = makeSileroVadModel);

    // The kept speech (none: keep the recording as it is) and unavailable = false; on a
    // model failure no kept speech, unavailable = true and the line "VAD_UNAVAILABLE".
    // Throws EngineError(noSpeech) and CancellationError.
    Outcome process(std::span<const float> samples, const std::shared_ptr<Cancellation>& cancellation) override;

    void unload() override;

    // The Silero detector's need (SileroVadModel::memoryNeed) until the model is made.
    MemoryNeed detectorNeed() const override;

    const std::filesystem::path& directory() const { return directory_; }

private:
    std::optional<std::vector<float>> removeSilence(std::span<const float> samples, const std::stop_token& stop);

    mutable std::mutex lock_;  // held for a whole trimming or unload
    const std::filesystem::path directory_;
    const SpeechProbabilityModelFactory factory_;
    std::unique_ptr<SpeechProbabilityModel> model_;
    const SpeechSegmentationConfig segmentation_;
};

}  // namespace norvel2
