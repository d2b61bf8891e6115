#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "Norvel2Engine/EngineComponents.h"
#include "Norvel2Engine/VoiceActivity/StreamingVoiceDetector.h"
#include "Norvel2Engine/VoiceActivity/VadSegmentation.h"

namespace norvel2 {

// Trims silence from a recording before recognition with a streaming voice-activity
// detector. The detector is created on first use from the model folder and dropped by
// unload() or by any detector failure, so a missing model is tried again on the next call.
// Calls are serialised; the trimming polls the transcription's stop token between chunks.
class VadService final : public VoiceActivityComponent {
public:
    explicit VadService(std::filesystem::path directory,
                        StreamingVoiceDetectorFactory factory = makeDefaultVoiceDetector);

    // The kept speech (none: keep the recording as it is) and unavailable = false; on a
    // detector failure no kept speech, unavailable = true and the line "VAD_UNAVAILABLE".
    // Throws EngineError(noSpeech) and CancellationError.
    Outcome process(std::span<const float> samples, const std::shared_ptr<Cancellation>& cancellation) override;

    void unload() override;

    const std::filesystem::path& directory() const { return directory_; }
    const VadSegmentationConfig& segmentation() const { return segmentation_; }

    static std::unique_ptr<StreamingVoiceDetector> makeDefaultVoiceDetector(const VadDetectorSettings& settings,
                                                                            const std::filesystem::path& directory);

private:
    std::optional<std::vector<float>> removeSilence(std::span<const float> samples, const std::stop_token& stop);

    std::mutex lock_;  // held for a whole trimming or unload
    const std::filesystem::path directory_;
    const StreamingVoiceDetectorFactory factory_;
    std::unique_ptr<StreamingVoiceDetector> detector_;
    const VadSegmentationConfig segmentation_;
};

}  // namespace norvel2
