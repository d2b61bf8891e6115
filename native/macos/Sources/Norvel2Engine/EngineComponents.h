#pragma once

// The seam between the engine registry and the three engines it drives besides whisper.cpp:
// voice-activity trimming, the Parakeet engine and the Sibilo (Whisper pipeline) side.
//
// Threading: every member function below is called synchronously by EngineRegistry from
// inside one of its own operations, and the registry runs one operation at a time (it holds
// its operation lock for the whole call). The inference service reaches the registry only
// through awaitInference, from its single serial work queue. So a component never sees two
// of its own calls overlap; a component that starts threads of its own joins or detaches them
// itself. Cancellation arrives only through the shared Cancellation token: a component polls
// it or hands its stopToken() down as it is, to the library's abort callbacks and to its own
// waits (see Cancellation.h). Cancelled work throws CancellationError; an empty transcript of
// Parakeet or Sibilo is reported by the registry or the component as the component's contract
// below says.

#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineResult.h"
#include "Norvel2Engine/ModelMemoryNeed.h"
#include "Norvel2Platform/Process/MemoryCeiling.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvel2 {

// Voice-activity trimming for one recording, built for the folder <profile>/vad-models.
class VoiceActivityComponent {
public:
    struct Outcome {
        // The kept speech, written once; none when the recording goes on as it is (too little
        // to remove, or unavailable), so a whole recording is never copied.
        std::optional<std::vector<float>> keptSpeech;
        bool unavailable = false;  // the speech probability model could not be loaded or failed

        // What recognition runs on: the kept speech, or the recording itself.
        const std::vector<float>& samplesFor(const std::vector<float>& recording) const {
            return keptSpeech ? *keptSpeech : recording;
        }
    };

    virtual ~VoiceActivityComponent() = default;

    // Reads the samples in place; they must stay alive and unchanged for the call. Throws
    // EngineError(noSpeech) when the recording holds no speech and CancellationError when
    // cancelled; a model problem is not an error but an Outcome with unavailable set.
    virtual Outcome process(std::span<const float> samples, const std::shared_ptr<Cancellation>& cancellation) = 0;

    // Drops the loaded model; the next process() loads it again. Never fails.
    virtual void unload() = 0;

    // What making the model would take now: none once it is made, or for trimming that makes none.
    virtual MemoryNeed detectorNeed() const { return {}; }

    // The outcome of trimming that cannot run: the recording goes on as it is, with the line
    // "VAD_UNAVAILABLE" written.
    static Outcome unavailableOutcome();
};

// The Parakeet TDT engine, created once with the registry.
class ParakeetComponent {
public:
    virtual ~ParakeetComponent() = default;

    // path: the model folder as received (must be absolute); throws EngineError(modelLoadFailed)
    // or the underlying error unchanged.
    virtual void load(const std::string& path, const std::optional<std::string>& vocabularyModelPath,
                      bool preloadVocabulary) = 0;
    virtual void unload() = 0;
    virtual void prepareVocabulary(bool active) = 0;

    // What transcribing `sampleCount` samples adds besides the samples: the engine's copies and
    // the decode's working memory for them. None for an engine that keeps none.
    virtual MemoryNeed recordingNeed(std::uint64_t sampleCount) const {
        (void)sampleCount;
        return {};
    }
    // The loaded model's memory needs as its load weighed them; none without a model (or when
    // the component does not weigh its models).
    virtual std::optional<ModelMemoryNeed> memoryNeed() const { return std::nullopt; }
    // What a transcription will make resident that the loaded model does not hold yet; {} without
    // a model.
    virtual MemoryNeed unusedWorkingMemory() const { return {}; }

    // Throws EngineError(modelUnavailable) without a model, EngineError(noSpeech) for an empty
    // final text, CancellationError when cancelled.
    virtual EngineResult transcribe(const std::vector<float>& samples, const std::optional<std::string>& language,
                                    const std::vector<std::string>& vocabulary,
                                    const std::shared_ptr<Cancellation>& cancellation) = 0;
};

// The tokenizer of a loaded Sibilo pipeline, used for the vocabulary prompt.
class SibiloTokenizer {
public:
    virtual ~SibiloTokenizer() = default;
    virtual std::vector<int32_t> encode(const std::string& text) const = 0;
    virtual int32_t firstSpecialTokenId() const = 0;
};

// What the registry decided for one Sibilo recognition; the Sibilo side turns it into its
// decoding options (temperature, thresholds, ... are its own fixed table).
struct SibiloDecodeRequest {
    std::optional<std::string> language;               // as requested; the Sibilo side normalises it
    std::optional<std::vector<int32_t>> promptTokens;  // the vocabulary prompt, when the policy allows one
};

struct SibiloRecognition {
    EngineResult result;     // text and confidence; warnings empty
    bool suspected = false;  // the vocabulary prompt made this result worse
};

// The Sibilo (Whisper pipeline) side. One object lives as long as the registry; load() builds
// the pipeline, unload() drops it.
class SibiloComponent {
public:
    virtual ~SibiloComponent() = default;

    // modelFolder: the absolute model path as received; tokenizerFolder: the located
    // "Tokenizer" folder of the engine's resource bundle (its two files already checked).
    // A construction error is thrown unchanged; after a failure loaded() is false.
    virtual void load(const std::string& modelFolder, const std::filesystem::path& tokenizerFolder) = 0;
    virtual bool loaded() const = 0;
    virtual void unload() = 0;

    // The loaded model's memory needs as its load weighed them; none without a model (or when
    // the component does not weigh its models).
    virtual std::optional<ModelMemoryNeed> memoryNeed() const { return std::nullopt; }
    // What a transcription will make resident that the loaded model does not hold yet; {} without
    // a model.
    virtual MemoryNeed unusedWorkingMemory() const { return {}; }

    // Valid while loaded: the tokenizer (nullptr when the pipeline has none).
    virtual std::shared_ptr<const SibiloTokenizer> tokenizer() const = 0;

    // What recognising `sampleCount` samples adds besides the samples: the copies and working
    // memory of the decode. None for a side that keeps none.
    virtual MemoryNeed recordingNeed(std::uint64_t sampleCount) const {
        (void)sampleCount;
        return {};
    }

    // Decoding with fallback, chunk verification and windows pass, of the samples as the
    // registry got them: a recording longer than one window is given its zero tail and decoded
    // in voice chunks here. An empty text is returned as such (the registry turns it into
    // noSpeech). Throws CancellationError when cancelled, EngineError(inferenceFailed) for
    // missing chunk results, other errors unchanged.
    virtual SibiloRecognition recognizeWhisper(const std::vector<float>& samples, const SibiloDecodeRequest& request,
                                               const std::shared_ptr<Cancellation>& cancellation) = 0;
};

struct EngineComponents {
    std::shared_ptr<VoiceActivityComponent> voiceActivity;
    std::shared_ptr<ParakeetComponent> parakeet;
    std::shared_ptr<SibiloComponent> sibilo;
};

// The components the programs run with, for the given profile folder.
EngineComponents makeDefaultEngineComponents(const std::filesystem::path& profile);

// Stand-ins for components that are not available: voice activity reports "unavailable"
// (samples unchanged), Parakeet and Sibilo loads fail with modelLoadFailed.
std::shared_ptr<VoiceActivityComponent> makeUnavailableVoiceActivity();
std::shared_ptr<ParakeetComponent> makeUnavailableParakeet();
std::shared_ptr<SibiloComponent> makeUnavailableSibilo();

}  // namespace norvel2
