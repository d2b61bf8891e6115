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
#include <limits>
#include <optional>
#include <string>
#include <utility>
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
        // The check has read the header (the prediction network's layer count among it, which the
        // library does not report) by the time a need is asked for.
        std::optional<ParakeetDimensions> dimensions;
        CheckedModelLoad weights(
            models.folder / weightsFileName, parakeetModelProblem, std::numeric_limits<std::uint64_t>::max(), {},
            [&dimensions](const CheckedModelFile& file, std::uint64_t bytes) {
                dimensions = parakeetDimensions(file.leadingStructure());
                return dimensions ? parakeetLoadNeed(*dimensions, bytes) : MemoryNeed{bytes, bytes};
            });
        if (!dimensions) throw TransducerError("parakeet weights file unreadable");
        parakeet_context_params params = parakeet_context_default_params();
        params.use_gpu = false;
        // A decoding state is made with the model, so its buffers are known and weighed before
        // the model counts as loaded.
        parakeet_state* state = nullptr;
        context_ = weights.load<parakeet_model_loader>(
            [&params, &state](parakeet_model_loader& loader) {
                parakeet_context* context = parakeet_init_with_params_no_state(&loader, params);
                if (context == nullptr) return context;
                state = parakeet_init_state(context);
                if (state == nullptr) {
                    parakeet_free(context);
                    return static_cast<parakeet_context*>(nullptr);
                }
                return context;
            },
            [&state](parakeet_context* context) {
                parakeet_free_state(state);
                state = nullptr;
                parakeet_free(context);
            },
            [&](const ComputeBufferSizes& buffers) { return parakeetDecodeNeed(*dimensions, threads_, buffers); });
        spareState_ = state;
        decoderLayers_ = dimensions->predictionLayers;
        need_ = weights.need();
        dimensions_ = *dimensions;
    } catch (const ModelLoadError& error) {
        throw TransducerError(error.what());
    }
    tokens_ = models.tokens;
}

int ParakeetTransducerRecognizer::decoderLayerCount() const { return decoderLayers_; }

std::unique_ptr<DecoderState> ParakeetTransducerRecognizer::makeDecoderState(int layerCount) {
    if (context_ == nullptr) throw TransducerError("no parakeet model loaded");
    if (layerCount != decoderLayers_) throw TransducerError("decoder layer count does not match the model");
    parakeet_state* state = std::exchange(spareState_, nullptr);
    if (state == nullptr) state = parakeet_init_state(context_);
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

MemoryNeed parakeetRecordingNeed(const ParakeetDimensions& dimensions, std::uint64_t sampleCount) {
    const auto dimension = [](std::int64_t value) {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 1));
    };
    const std::uint64_t mels = dimension(dimensions.mels);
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
    return arrayNeed(spectrogram + std::max(spectrogramInputs, encoding), sizeof(float));
}

MemoryNeed ParakeetTransducerRecognizer::decodeNeed(std::uint64_t sampleCount) const {
    if (context_ == nullptr) return {};
    return parakeetRecordingNeed(dimensions_, sampleCount);
}

std::optional<ModelMemoryNeed> ParakeetTransducerRecognizer::memoryNeed() const { return need_; }

MemoryNeed ParakeetTransducerRecognizer::unusedWorkingMemory() const {
    // Every decode makes its state anew and frees it after; only the spare is already made.
    if (!need_ || spareState_ != nullptr) return {};
    return need_->firstTranscription;
}

void ParakeetTransducerRecognizer::cleanup() {
    if (spareState_ != nullptr) parakeet_free_state(spareState_);
    spareState_ = nullptr;
    if (context_ != nullptr) parakeet_free(context_);
    context_ = nullptr;
    need_.reset();
    decoderLayers_ = 0;
    dimensions_ = {};
    tokens_.clear();
}

}  // namespace norvel2
