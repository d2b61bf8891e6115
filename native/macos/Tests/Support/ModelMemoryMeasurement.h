#pragma once

// What a model costs the inference helper, as the kernel counts it: the resident memory that one
// "LoadModel" and one "Transcribe" add to a fresh helper, for weighing the helper's own account of
// a model's need against it. The transcription is five seconds of noise, with a vocabulary that
// fills the longest prompt the whisper.cpp engine passes; with a model whose decode falls back to
// sampling with several decoders (WhisperBehaviour::unsure), it is the costliest first one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "InferenceTestSupport.h"
#include "Norvel2Engine/ModelMemoryNeed.h"
#include "TestModels/WhisperTestModel.h"

namespace norvel2::test {

// A hollow Whisper model (weights of zeros, almost no disk) of the width, heads (encoder and
// decoder alike), layers (each way) and mel bins given, whose decode falls back once
// (WhisperBehaviour::unsure).
WhisperModelOptions unsureHollowWhisper(int32_t state, int32_t heads, int32_t layers, int32_t mels = 80);

// Longer as a prompt than whisper.cpp keeps of one (half its text context): the engine passes
// the longest prompt it can.
std::vector<std::string> promptFillingVocabulary();

// <audio>/<session>/audio.wav of five seconds of noise, written once per folder.
struct MeasuredRecording {
    std::string sessionID;
    std::filesystem::path path;
};
MeasuredRecording writeMeasuredRecording(const ProfileFolder& folder);

// The model a "LoadModel" names: its engine ("whisperCpp", "sibilo", "parakeet") and path.
struct MeasuredModel {
    std::string engine;
    std::filesystem::path path;
};

struct ModelMemoryGrowth {
    std::uint64_t afterHello = 0;  // VmRSS once the helper has said hello
    std::uint64_t loadPeak = 0;    // VmHWM once the model is ready
    std::uint64_t peak = 0;        // VmHWM once the transcription has answered
    std::string answer;            // the transcription's answer: its message type, and code if an error
    // What the load and the transcription made resident beyond the started helper.
    std::uint64_t growth() const { return peak > afterHello ? peak - afterHello : 0; }
};

// In a fresh helper for `folder`: VmRSS after "hello", then one load of `model` and one
// transcription of `recording` with promptFillingVocabulary(), then VmHWM. Either the growth or
// why none was measured (no hello, the load refused, no answer within the deadlines, the helper
// gone); the helper is shut down either way.
struct ModelMemoryMeasurement {
    std::optional<ModelMemoryGrowth> growth;
    std::string failure;
};
ModelMemoryMeasurement measureModelMemory(const ProfileFolder& folder, const MeasuredModel& model,
                                          const MeasuredRecording& recording);

// whisper.cpp's fallback counts of a decode ("fallbacks = <p> p / <h> h" in its timing lines):
// decodes that failed the log-probability test and the entropy test, each of which made it decode
// again at a higher temperature.
struct WhisperFallbacks {
    int logProbability = 0;
    int entropy = 0;
    int total() const { return logProbability + entropy; }
};

// Runs in this process what the helper runs for `model` (an engine registry, loaded and asked to
// transcribe `recording` with promptFillingVocabulary(), with the decode settings the helper
// uses): the need the registry reports for the loaded model and, for the engine "whisperCpp",
// whisper.cpp's fallbacks from its timing lines after the decode. A failure says why either is
// missing (the load failed, no timing line came). The library's lines go nowhere else.
struct InProcessTranscription {
    std::optional<ModelMemoryNeed> need;
    // What the recording adds beside the model, as the registry weighs it before a transcription.
    std::uint64_t recordingNeed = 0;
    std::optional<WhisperFallbacks> fallbacks;
    std::string failure;
};
InProcessTranscription transcribeInThisProcess(const ProfileFolder& folder, const MeasuredModel& model,
                                               const MeasuredRecording& recording);

}  // namespace norvel2::test
