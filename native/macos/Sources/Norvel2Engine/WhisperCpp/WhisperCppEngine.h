#pragma once

#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/CheckedModelLoad.h"
#include "Norvel2Engine/ComputeThreads.h"
#include "Norvel2Engine/ModelMemoryNeed.h"
#include "Norvel2Platform/Process/MemoryCeiling.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <whisper.h>

namespace norvel2 {

// How a Whisper model's load is weighed (CheckedModelLoad), and what it was weighed for.
struct WhisperLoadWeighing {
    WhisperDecoding decoding;
    MemoryCeilingSources memory;
    std::optional<ModelMemoryNeed> need;  // set by a load that weighed the model
};

// The few whisper.cpp calls the engine makes, as a table so tests can stand in for the
// library where a real model cannot show a rule.
struct WhisperLibrary {
    // A context for the model file at path, or null when the file is refused (missing, damaged,
    // more than the memory that can be had, ...).
    whisper_context* (*loadModelFile)(const char* path, whisper_context_params params, WhisperLoadWeighing& weighing);
    void (*free)(whisper_context* context);
    int (*full)(whisper_context* context, whisper_full_params params, const float* samples, int count);
    int (*fullNSegments)(whisper_context* context);
    const char* (*fullGetSegmentText)(whisper_context* context, int segment);
    // For bounding the vocabulary prompt; a table without them hands the prompt over whole.
    int (*textContext)(whisper_context* context) = nullptr;
    int (*tokenCount)(whisper_context* context, const char* text) = nullptr;
    // The model's spectrogram bands, for weighing a recording; a table without it is weighed
    // as for the most bands a Whisper model has.
    int (*melCount)(whisper_context* context) = nullptr;

    static const WhisperLibrary& real();
};

// Loads a Whisper model file with whisper.cpp through CheckedModelLoad, weighed for an engine
// that decodes as `weighing.decoding` says, and notes the need in `weighing`: the context, never
// null; a refusal throws ModelLoadError.
whisper_context* loadCheckedWhisperModel(const std::filesystem::path& file, whisper_context_params params,
                                         WhisperLoadWeighing& weighing);

// The end of a vocabulary prompt that whisper.cpp really uses. It decodes with only the last
// `usedTokens` tokens of an initial prompt but tokenizes all of it first, which for a long
// vocabulary takes far longer than the decode and no cancel reaches. Its word split always
// starts a word at the space after a comma, so the text from such a space on tokenizes exactly
// as the end of the whole text: the shortest such suffix with at least `usedTokens` tokens
// gives the same prompt. `countTokens` counts the tokens of a text. The text ends at its first
// NUL, as the library reads it.
std::string boundedWhisperPrompt(std::string prompt, int usedTokens,
                                 const std::function<int(const std::string&)>& countTokens);

// What whisper.cpp takes for `sampleCount` samples handed to one whisper_full, besides the
// samples: its padded copy of them (30 s of silence after them and 200 reflected samples on
// either side) and the spectrogram of `melCount` bands over the samples and the silence, one
// frame per 160 samples (the spectrogram stays in the model's state until the next decode); and
// the decode's segments, tokens and threads.
MemoryNeed whisperDecodeNeed(std::uint64_t sampleCount, int melCount);

// How one decode learns that its transcription was cancelled: whisper.cpp's callbacks and the
// engine after the decode all ask the transcription's stop token through it. A decode that
// ends cancelled always leaves "INFERENCE_ABORTED" behind, also when the cancel stopped it at
// a window's start (where only the encoder-begin callback sees it) or came after the last poll.
class WhisperDecodeStop {
public:
    explicit WhisperDecodeStop(std::stop_token stop) : stop_(std::move(stop)) {}
    WhisperDecodeStop(const WhisperDecodeStop&) = delete;
    WhisperDecodeStop& operator=(const WhisperDecodeStop&) = delete;

    bool stopRequested() const { return stop_.stop_requested(); }

    // The abort callback's answer: true once stopped, each time with "INFERENCE_ABORTED".
    bool abortNow();

    // After the decode: true when the transcription was cancelled; writes "INFERENCE_ABORTED"
    // then unless the abort callback already did.
    bool endedCancelled();

private:
    std::stop_token stop_;
    std::atomic<bool> abortReported_{false};
};

// The decode parameters of one transcription, with decodingThreadCount(processorCount) threads.
// Owns the strings and the stop the parameters point to, so it is neither copied nor moved.
class WhisperDecodeSettings {
public:
    WhisperDecodeSettings(const std::optional<std::string>& language, const std::vector<std::string>& vocabulary,
                          unsigned processorCount, std::stop_token stop);
    WhisperDecodeSettings(const WhisperDecodeSettings&) = delete;
    WhisperDecodeSettings& operator=(const WhisperDecodeSettings&) = delete;

    const whisper_full_params& params() const { return params_; }
    WhisperDecodeStop& stop() { return stop_; }

    // Replaces the vocabulary prompt by the part of it the library will use
    // (boundedWhisperPrompt); nothing changes without a prompt.
    void boundPrompt(int usedTokens, const std::function<int(const std::string&)>& countTokens);

private:
    std::optional<std::string> language_;
    std::string prompt_;
    WhisperDecodeStop stop_;
    whisper_full_params params_;
};

// Called by whisper.cpp when its encoder starts a window: "INFERENCE_ENCODER_STARTED", then
// go on unless cancelled. user_data is the decode's WhisperDecodeStop.
bool whisperEncoderBegin(whisper_context* context, whisper_state* state, void* userData);
// Polled by whisper.cpp during computation: true (abort) once cancelled, with "INFERENCE_ABORTED".
// user_data is the decode's WhisperDecodeStop.
bool whisperAbort(void* userData);

// The "whisperCpp" engine: one whisper.cpp context. Not thread-safe by itself; the engine
// registry serialises every call.
class WhisperCppEngine {
public:
    WhisperCppEngine();
    // processorCount 0: the processors this process may use, counted at the first load. What can
    // be had is read through `memory`.
    explicit WhisperCppEngine(const WhisperLibrary& library, unsigned processorCount = 0,
                              MemoryCeilingSources memory = {});
    ~WhisperCppEngine();
    WhisperCppEngine(const WhisperCppEngine&) = delete;
    WhisperCppEngine& operator=(const WhisperCppEngine&) = delete;

    // Frees any loaded model first; throws EngineError(modelLoadFailed) when the library gives
    // no context (a refused file included), leaving the engine empty.
    void load(const std::string& path);
    void unload() noexcept;
    bool loaded() const { return context_ != nullptr; }

    // What transcribing `sampleCount` samples with the loaded model adds (whisperDecodeNeed);
    // none without a model.
    MemoryNeed recordingNeed(std::uint64_t sampleCount) const;
    // The loaded model's needs as its load weighed them; none without a model.
    std::optional<ModelMemoryNeed> memoryNeed() const { return need_; }
    // What the first transcription will make resident until one has decoded; {} afterwards (the
    // library keeps its buffers for the next) and without a model.
    MemoryNeed unusedWorkingMemory() const;

    // The recognised text, trimmed; empty when cancelled or when there is nothing to decode.
    // Throws EngineError(modelUnavailable) without a model, EngineError(inferenceFailed) when
    // a decode that was not cancelled fails.
    std::string transcribe(const std::vector<float>& samples, const std::optional<std::string>& language,
                           const std::vector<std::string>& vocabulary,
                           const std::shared_ptr<Cancellation>& cancellation);

private:
    const WhisperLibrary& library_;
    unsigned processorCount_;  // 0 until the first load counts the usable processors
    MemoryCeilingSources memory_;
    whisper_context* context_ = nullptr;
    std::optional<ModelMemoryNeed> need_;
    bool decoded_ = false;  // the loaded model has decoded once
};

}  // namespace norvel2
