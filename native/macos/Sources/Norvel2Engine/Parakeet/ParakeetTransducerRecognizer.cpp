#include "Norvel2Engine/Parakeet/ParakeetTransducerRecognizer.h"

#include "Norvel2Engine/CheckedModelLoad.h"
#include "Norvel2Engine/ComputeThreads.h"
#include "Norvel2Engine/RecordingMemoryNeed.h"
#include "Norvel2Engine/SpeechModelCheck.h"

#include <parakeet.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace norvel2 {
namespace {

class ParakeetDecoderState final : public DecoderState {
public:
    explicit ParakeetDecoderState(parakeet_state* state) : state(state) {}
    ~ParakeetDecoderState() override { parakeet_free_state(state); }
    ParakeetDecoderState(const ParakeetDecoderState&) = delete;
    ParakeetDecoderState& operator=(const ParakeetDecoderState&) = delete;
    parakeet_state* const state;
};

// The prediction network's layer count sits in the weights file header; the library
// does not report it.
int imageDecoderLayerCount(std::span<const unsigned char> image) {
    std::uint32_t magic = 0;
    std::int32_t header[15] = {};
    if (image.size() < sizeof magic + sizeof header) throw TransducerError("parakeet weights file unreadable");
    std::memcpy(&magic, image.data(), sizeof magic);
    std::memcpy(header, image.data() + sizeof magic, sizeof header);
    if (magic != 0x67676d6c) throw TransducerError("parakeet weights file unreadable");
    const std::int32_t layers = header[12];
    if (layers < 1 || layers > 64) throw TransducerError("parakeet weights file unreadable");
    return layers;
}

// The header fields the decode's memory grows with (imageDecoderLayerCount checked the header).
ParakeetDimensions imageDimensions(std::span<const unsigned char> image) {
    std::int32_t header[15] = {};
    std::memcpy(header, image.data() + sizeof(std::uint32_t), sizeof header);
    return ParakeetDimensions{.melCount = header[5],
                              .fftSize = header[7],
                              .state = header[2],
                              .heads = header[3],
                              .subsamplingChannels = header[9]};
}

// The library's fixed numbers: the window of its local attention either side, and the encoder
// frames above which it attends locally.
constexpr std::uint64_t localAttentionWindow = 128;
constexpr std::uint64_t localAttentionThreshold = 8192;
// Values alive at once in an encoder layer's attention, per head: per frame with the local
// window (its scores, padded and cut to the window, beside the keys gathered per chunk); per frame
// squared when every frame is attended (scores by content and by position, padded and shifted).
constexpr std::uint64_t localScoresPerHead = 1100;
constexpr std::uint64_t fullScoresPerHead = 7;
// Values of the encoder's width per frame: queries, keys, values, their padded copies and the
// feed-forward layers; attending to every frame also keeps the positions of every distance.
constexpr std::uint64_t localWidthValuesPerFrame = 12;
constexpr std::uint64_t fullWidthValuesPerFrame = 100;
// A decode's own state: the scheduling tables of its two graphs (8,192 nodes each), made afresh
// for every decode.
constexpr std::uint64_t decoderStateBytes = 16 << 20;

std::uint64_t halved(std::uint64_t n) { return (n + 1) / 2; }

bool abortRequested(void* data) { return static_cast<const std::stop_token*>(data)->stop_requested(); }

bool encoderMayBegin(parakeet_context*, parakeet_state*, void* data) { return !abortRequested(data); }

constexpr double secondsPerMelFrame = double(PARAKEET_HOP_LENGTH) / PARAKEET_SAMPLE_RATE;

}  // namespace

ParakeetTransducerRecognizer::ParakeetTransducerRecognizer(int threads) : threads_(computeThreadCount(threads)) {}

ParakeetTransducerRecognizer::~ParakeetTransducerRecognizer() { cleanup(); }

void ParakeetTransducerRecognizer::loadModels(const ParakeetModelSet& models) {
    cleanup();
    try {
        CheckedModelLoad weights(models.folder / weightsFileName, parakeetModelProblem);
        const int layers = imageDecoderLayerCount(weights.file().leadingStructure());
        parakeet_context_params params = parakeet_context_default_params();
        params.use_gpu = false;
        context_ = weights.load<parakeet_model_loader>(
            [&params](parakeet_model_loader& loader) { return parakeet_init_with_params_no_state(&loader, params); },
            parakeet_free);
        decoderLayers_ = layers;
        dimensions_ = imageDimensions(weights.file().leadingStructure());
    } catch (const ModelLoadError& error) {
        throw TransducerError(error.what());
    }
    tokens_ = models.tokens;
}

int ParakeetTransducerRecognizer::decoderLayerCount() const { return decoderLayers_; }

std::unique_ptr<DecoderState> ParakeetTransducerRecognizer::makeDecoderState(int layerCount) {
    if (context_ == nullptr) throw TransducerError("no parakeet model loaded");
    if (layerCount != decoderLayers_) throw TransducerError("decoder layer count does not match the model");
    parakeet_state* state = parakeet_init_state(context_);
    if (state == nullptr) throw TransducerError("parakeet decoder state could not be made");
    return std::make_unique<ParakeetDecoderState>(state);
}

TransducerResult ParakeetTransducerRecognizer::transcribe(const std::vector<float>& samples, DecoderState& state,
                                                          std::optional<LanguageHint>, std::stop_token stop) {
    if (context_ == nullptr) throw TransducerError("no parakeet model loaded");
    auto* decoder = dynamic_cast<ParakeetDecoderState*>(&state);
    if (decoder == nullptr) throw TransducerError("decoder state of another recogniser");
    if (samples.size() > static_cast<std::size_t>(INT32_MAX)) throw TransducerError("recording too long");

    parakeet_full_params params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    params.n_threads = threads_;
    params.no_context = true;
    params.abort_callback = abortRequested;
    params.abort_callback_user_data = &stop;
    params.encoder_begin_callback = encoderMayBegin;
    params.encoder_begin_callback_user_data = &stop;

    if (stop.stop_requested()) throw TransducerError("parakeet decode aborted");
    const int status =
        parakeet_full_with_state(context_, decoder->state, params, samples.data(), static_cast<int>(samples.size()));
    if (status != 0 || stop.stop_requested()) throw TransducerError("parakeet decode failed");

    TransducerResult result;
    std::vector<TokenTiming> timings;
    double logProbabilitySum = 0;
    const int segments = parakeet_full_n_segments_from_state(decoder->state);
    for (int s = 0; s < segments; ++s) {
        result.text += parakeet_full_get_segment_text_from_state(decoder->state, s);
        const int count = parakeet_full_n_tokens_from_state(decoder->state, s);
        for (int t = 0; t < count; ++t) {
            const parakeet_token_data data = parakeet_full_get_token_data_from_state(decoder->state, s, t);
            TokenTiming timing;
            timing.tokenID = data.id;
            const auto known = tokens_.find(data.id);
            if (known != tokens_.end()) {
                timing.token = known->second;
            } else if (const char* text = parakeet_token_to_str(context_, data.id)) {
                timing.token = text;
            }
            timing.startTime = double(data.t0) * secondsPerMelFrame;
            timing.endTime = double(data.t1) * secondsPerMelFrame;
            const float p = std::isfinite(data.p) ? std::clamp(data.p, 0.0f, 1.0f) : 0.0f;
            timing.confidence = p;
            logProbabilitySum += std::log(std::max(p, 1e-12f));
            timings.push_back(std::move(timing));
        }
    }
    // Geometric mean of the token probabilities: one unsure token pulls it down clearly.
    result.confidence =
        timings.empty()
            ? 0.0f
            : std::clamp(static_cast<float>(std::exp(logProbabilitySum / double(timings.size()))), 0.0f, 1.0f);
    result.tokenTimings = std::move(timings);
    return result;
}

MemoryNeed parakeetDecodeNeed(const ParakeetDimensions& dimensions, std::uint64_t sampleCount) {
    const auto dimension = [](std::int64_t value) {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 1));
    };
    const std::uint64_t mels = dimension(dimensions.melCount);
    const std::uint64_t state = dimension(dimensions.state);
    const std::uint64_t heads = dimension(dimensions.heads);
    const std::uint64_t channels = dimension(dimensions.subsamplingChannels);
    const std::uint64_t pad = dimension(dimensions.fftSize) / 2;

    // Values (4 bytes each) of the spectrogram and of what the encoder holds beside it.
    const std::uint64_t frames = sampleCount / PARAKEET_HOP_LENGTH + 1;
    const std::uint64_t spectrogram = mels * frames;
    const std::uint64_t spectrogramInputs = 2 * sampleCount + 2 * pad;
    const std::uint64_t encoderFrames = halved(halved(halved(frames)));

    const std::uint64_t firstConvolution =
        spectrogram + 9 * halved(mels) * halved(frames) + 2 * channels * halved(mels) * halved(frames);
    const bool local = encoderFrames > localAttentionThreshold;
    const std::uint64_t maskWidth = local ? 2 * localAttentionWindow + 1 : encoderFrames;
    const std::uint64_t attention = local ? (localScoresPerHead * heads + maskWidth) * encoderFrames
                                          : (fullScoresPerHead * heads + 1) * encoderFrames * encoderFrames;
    const std::uint64_t linear = (local ? localWidthValuesPerFrame : fullWidthValuesPerFrame) * state * encoderFrames;
    const std::uint64_t computeBuffer = std::max(firstConvolution, attention + linear);

    const std::uint64_t encoding = spectrogram + maskWidth * encoderFrames + state * encoderFrames + computeBuffer;
    return arrayNeed(spectrogram + std::max(spectrogramInputs, encoding), sizeof(float)) +
           MemoryNeed{decoderStateBytes, decoderStateBytes};
}

MemoryNeed ParakeetTransducerRecognizer::decodeNeed(std::uint64_t sampleCount) const {
    if (context_ == nullptr) return {};
    return parakeetDecodeNeed(dimensions_, sampleCount);
}

void ParakeetTransducerRecognizer::cleanup() {
    if (context_ != nullptr) parakeet_free(context_);
    context_ = nullptr;
    decoderLayers_ = 0;
    dimensions_ = {};
    tokens_.clear();
}

}  // namespace norvel2
