#pragma once

#include "Norvel2Engine/Parakeet/TransducerRecognizer.h"

struct parakeet_context;

namespace norvel2 {

// The dimensions of a parakeet weights file that its decode's memory grows with, from the
// file's header.
struct ParakeetDimensions {
    std::int64_t melCount = 0;
    std::int64_t fftSize = 0;
    std::int64_t state = 0;  // the encoder's width
    std::int64_t heads = 0;
    std::int64_t subsamplingChannels = 0;
};

// What parakeet's decode of `sampleCount` samples takes besides them: the decode's own state,
// and its spectrogram (one frame per 160 samples), made from two copies of the samples; the
// encoder then runs on all frames at once: a copy of the spectrogram as its input, the attention
// mask, the encoder's output and the compute buffer the library sizes for the graph of that
// many frames. The buffer peaks either in the first subsampling convolution (its unfolded input
// and two copies of its output, a quarter of the frames by half the bands by the channels) or
// in the attention: up to 8,192 encoder frames (an eighth of the mel frames) it attends to every
// frame, which takes several frames-squared score tensors per head; above, to a window of 257
// frames, which takes about 1,100 values per frame and head. The attention's counts are what
// the library's graph was measured to hold at its peak.
MemoryNeed parakeetDecodeNeed(const ParakeetDimensions& dimensions, std::uint64_t sampleCount);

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

private:
    int threads_;
    parakeet_context* context_ = nullptr;
    int decoderLayers_ = 0;
    ParakeetDimensions dimensions_;
    std::map<std::int64_t, std::string> tokens_;
};

}  // namespace norvel2
