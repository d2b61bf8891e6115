#include "Norvel2Engine/Parakeet/ParakeetTransducerRecognizer.h"

#include "Norvel2Engine/CheckedModelLoad.h"
#include "Norvel2Engine/ComputeThreads.h"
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

void ParakeetTransducerRecognizer::cleanup() {
    if (context_ != nullptr) parakeet_free(context_);
    context_ = nullptr;
    decoderLayers_ = 0;
    tokens_.clear();
}

}  // namespace norvel2
