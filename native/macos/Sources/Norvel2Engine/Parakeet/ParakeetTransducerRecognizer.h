#pragma once

#include "Norvel2Engine/Parakeet/TransducerRecognizer.h"

struct parakeet_context;
struct parakeet_state;

namespace norvel2 {

// What parakeet's decode of `sampleCount` samples takes besides them and besides its decoding
// state (parakeetDecodeNeed): its spectrogram (one frame per 160 samples), made from two copies of the samples; the
// encoder then runs on all frames at once: a copy of the spectrogram as its input, the attention
// mask, the encoder's output and the compute buffer the library sizes for the graph of that
// many frames. The buffer peaks either in the first subsampling convolution (its unfolded input
// and two copies of its output, a quarter of the frames by half the bands by the channels) or
// in the attention: up to 8,192 encoder frames (an eighth of the mel frames) it attends to every
// frame, which takes several frames-squared score tensors per head; above, to a window of 257
// frames, which takes about 1,100 values per frame and head. The attention's counts are what
// the library's graph was measured to hold at its peak.
MemoryNeed parakeetRecordingNeed(const ParakeetDimensions& dimensions, std::uint64_t sampleCount);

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
    MemoryNeed decodeNeed(std::uint64_t sampleCount) const override;
    std::optional<ModelMemoryNeed> memoryNeed() const override;
    MemoryNeed unusedWorkingMemory() const override;

private:
    int threads_;
    parakeet_context* context_ = nullptr;
    // The decoding state the load made to learn its size, handed to the first decode.
    parakeet_state* spareState_ = nullptr;
    int decoderLayers_ = 0;
    ParakeetDimensions dimensions_;
    std::optional<ModelMemoryNeed> need_;
    std::map<std::int64_t, std::string> tokens_;
};

}  // namespace norvel2
