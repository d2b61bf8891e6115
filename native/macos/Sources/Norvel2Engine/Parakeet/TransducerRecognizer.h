#pragma once

#include "Norvel2Engine/ModelMemoryNeed.h"
#include "Norvel2Platform/Process/MemoryCeiling.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace norvel2 {

// Compute units a model part is loaded for. Kept with the part so the choice is visible,
// even where the runtime here only has the CPU.
enum class ComputeUnits { cpuOnly, cpuAndNeuralEngine };

// One loaded model part of the transducer (encoder, preprocessor, decoder or joint).
struct ModelPart {
    std::filesystem::path url;
    ComputeUnits computeUnits = ComputeUnits::cpuOnly;
};

// What the engine hands to the recogniser: the four parts, no CTC head, the token map and
// model version 3. The folder holds the recogniser's weights file as well.
struct ParakeetModelSet {
    ModelPart encoder;
    ModelPart preprocessor;
    ModelPart decoder;
    ModelPart joint;
    std::map<std::int64_t, std::string> tokens;
    int version = 3;
    std::filesystem::path folder;
};

// One recognised token with its place in the recording.
struct TokenTiming {
    std::string token;
    std::int64_t tokenID = 0;
    double startTime = 0;  // seconds
    double endTime = 0;    // seconds
    float confidence = 0;
};

// The only language hints the engine passes.
enum class LanguageHint { english, russian };

struct TransducerResult {
    std::string text;
    float confidence = 0;  // 0...1
    std::optional<std::vector<TokenTiming>> tokenTimings;
};

// Decoder state of one decode; made fresh for every decode so no context leaks between them.
class DecoderState {
public:
    virtual ~DecoderState() = default;
};

// A model part, weights file or decode the recogniser cannot handle.
class TransducerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The token-and-duration transducer speech recogniser.
class TransducerRecognizer {
public:
    virtual ~TransducerRecognizer() = default;
    virtual void loadModels(const ParakeetModelSet& models) = 0;
    virtual int decoderLayerCount() const = 0;
    virtual std::unique_ptr<DecoderState> makeDecoderState(int layerCount) = 0;
    // Decodes the samples; a stop request on `stop` aborts the decode (it then throws).
    virtual TransducerResult transcribe(const std::vector<float>& samples, DecoderState& state,
                                        std::optional<LanguageHint> hint, std::stop_token stop) = 0;
    // Releases the models.
    virtual void cleanup() = 0;
    // What one decode of `sampleCount` samples takes besides them; none for a recogniser that
    // keeps no copies.
    virtual MemoryNeed decodeNeed(std::uint64_t sampleCount) const {
        (void)sampleCount;
        return {};
    }

    // The loaded models' memory needs as their load weighed them; none when not loaded (or not
    // weighed).
    virtual std::optional<ModelMemoryNeed> memoryNeed() const { return std::nullopt; }
    // What the next decode will make resident that the loaded models do not hold.
    virtual MemoryNeed unusedWorkingMemory() const { return {}; }
};

}  // namespace norvel2
