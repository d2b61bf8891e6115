#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Norvel2Engine/ModelStructureReader.h"
#include "Norvel2Engine/VoiceActivity/SpeechProbabilityModel.h"
#include "Norvel2Platform/Process/MemoryCeiling.h"

struct whisper_vad_context;

namespace norvel2 {

// The Silero VAD network run by whisper.cpp as the speech probability model, reading the file
// kSileroModelFileName inside its model folder. Nothing is ever downloaded.
class SileroVadModel final : public SpeechProbabilityModel {
public:
    static constexpr const char* kSileroModelFileName = "ggml-silero-vad.bin";
    // What a made detector holds: its weights (under a megabyte), whisper.cpp's state and
    // compute buffers for one 512-sample window, and its compute threads' stacks.
    static constexpr MemoryNeed memoryNeed{4 << 20, 16 << 20};

    // Throws VoiceActivityError when the file is missing, unreadable or not a usable
    // Silero model.
    static std::unique_ptr<SileroVadModel> create(const SpeechProbabilityModelSettings& settings,
                                                  const std::filesystem::path& directory);

    ~SileroVadModel() override;
    SileroVadModel(const SileroVadModel&) = delete;
    SileroVadModel& operator=(const SileroVadModel&) = delete;

    void resetStream() override;
    float processChunk(std::span<const float> chunk) override;

private:
    explicit SileroVadModel(whisper_vad_context* context);
    whisper_vad_context* context_;
};

// The factory the service uses by default.
std::unique_ptr<SpeechProbabilityModel> makeSileroVadModel(const SpeechProbabilityModelSettings& settings,
                                                           const std::filesystem::path& directory);

// Checks a Silero model image in whisper.cpp's format before whisper.cpp sees it: its
// loader trusts every count and size in the file and can crash or abort on a damaged one.
// Returns an empty string when the image is sound, otherwise what is wrong with it.
std::string sileroModelProblem(std::span<const unsigned char> image);
// The same, noting in `skipped` the ranges taken as numbers rather than structure.
std::string sileroModelProblem(std::span<const unsigned char> image, SkippedRanges* skipped);
// The same over a reader, such as one over a CheckedModelFile's structure.
std::string sileroModelProblem(ModelStructureReader& reader);

}  // namespace norvel2
