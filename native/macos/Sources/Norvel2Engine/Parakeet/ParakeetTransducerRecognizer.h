#pragma once

#include "Norvel2Engine/Parakeet/TransducerRecognizer.h"

struct parakeet_context;
struct parakeet_state;

namespace norvel2 {

// The transducer recogniser on whisper.cpp's parakeet library. It reads the weights file
// `weightsFileName` in the model folder; the library takes no language hint, so the hint
// is accepted and not passed on.
class ParakeetTransducerRecognizer final : public TransducerRecognizer {
public:
    static constexpr const char* weightsFileName = "ggml-parakeet.bin";

    // threads: compute threads per decode, as computeThreadCount counts them (0: its default).
    explicit ParakeetTransducerRecognizer(int threads = 0);
    ~ParakeetTransducerRecognizer() override;
    ParakeetTransducerRecognizer(const ParakeetTransducerRecognizer&) = delete;
    ParakeetTransducerRecognizer& operator=(const ParakeetTransducerRecognizer&) = delete;

    void loadModels(const ParakeetModelSet& models) override;
    int decoderLayerCount() const override;
    std::unique_ptr<DecoderState> makeDecoderState(int layerCount) override;
    TransducerResult transcribe(const std::vector<float>& samples, DecoderState& state,
                                std::optional<LanguageHint> hint, std::stop_token stop) override;
    void cleanup() override;
    std::optional<ModelMemoryNeed> memoryNeed() const override;
    MemoryNeed unusedWorkingMemory() const override;

private:
    int threads_;
    parakeet_context* context_ = nullptr;
    // The decoding state the load made to learn its size, handed to the first decode.
    parakeet_state* spareState_ = nullptr;
    int decoderLayers_ = 0;
    std::optional<ModelMemoryNeed> need_;
    std::map<std::int64_t, std::string> tokens_;
};

}  // namespace norvel2
