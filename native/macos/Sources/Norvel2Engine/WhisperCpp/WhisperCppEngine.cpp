#include "Norvel2Engine/WhisperCpp/WhisperCppEngine.h"

#include "Norvel2Engine/CheckedModelLoad.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/RecordingMemoryNeed.h"
#include "Norvel2Engine/SpeechModelCheck.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Process/UsableProcessors.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"
#include "Norvel2Platform/Text/WhitespaceTrimming.h"

#include <algorithm>
#include <climits>
#include <limits>

namespace norvel2 {

namespace {

// The engine answers every refusal with modelLoadFailed, which carries no reason.
whisper_context* loadModelFile(const char* path, whisper_context_params params, WhisperLoadWeighing& weighing) {
    try {
        return loadCheckedWhisperModel(path, params, weighing);
    } catch (const ModelLoadError&) {
        return nullptr;
    }
}

const WhisperLibrary realLibrary{
    loadModelFile,
    whisper_free,
    whisper_full,
    whisper_full_n_segments,
    whisper_full_get_segment_text,
    whisper_n_text_ctx,
    [](whisper_context* context, const char* text) { return whisper_token_count(context, text); },
    whisper_model_n_mels,
};

// whisper.cpp's spectrogram: 30 s of silence after the samples, 200 reflected samples on either
// side, a frame every 160 samples.
constexpr std::uint64_t whisperSilenceSamples = 480'000;
constexpr std::uint64_t whisperReflectedSamples = 200;
constexpr std::uint64_t whisperFrameStep = 160;
// The most spectrogram bands a Whisper model has (large-v3).
constexpr int mostWhisperMels = 128;
// What a decode holds besides its copies: its segments, tokens and threads.
constexpr std::uint64_t whisperDecodeStateBytes = 2 << 20;

}  // namespace

const WhisperLibrary& WhisperLibrary::real() { return realLibrary; }

whisper_context* loadCheckedWhisperModel(const std::filesystem::path& path, whisper_context_params params,
                                         WhisperLoadWeighing& weighing) {
    // The check has read the header by the time a need is asked for.
    std::optional<WhisperDimensions> dimensions;
    CheckedModelLoad model(path, whisperModelProblem, std::numeric_limits<std::uint64_t>::max(), weighing.memory,
                           [&dimensions](const CheckedModelFile& file, std::uint64_t weights) {
                               dimensions = whisperDimensions(file.leadingStructure());
                               return dimensions ? whisperLoadNeed(*dimensions, weights) : MemoryNeed{weights, weights};
                           });
    whisper_context* context = model.load<whisper_model_loader>(
        [&params](whisper_model_loader& loader) { return whisper_init_with_params(&loader, params); }, whisper_free,
        [&](const ComputeBufferSizes& buffers) {
            return dimensions ? whisperFirstTranscriptionNeed(*dimensions, weighing.decoding, buffers) : MemoryNeed{};
        });
    weighing.need = model.need();
    return context;
}

MemoryNeed whisperDecodeNeed(std::uint64_t sampleCount, int melCount) {
    const std::uint64_t padded = sampleCount + whisperSilenceSamples + 2 * whisperReflectedSamples;
    const std::uint64_t frames = (sampleCount + whisperSilenceSamples) / whisperFrameStep;
    return floatSamplesNeed(padded) +
           arrayNeed(frames * static_cast<std::uint64_t>(std::max(melCount, 1)), sizeof(float)) +
           MemoryNeed{whisperDecodeStateBytes, whisperDecodeStateBytes};
}

WhisperDecodeSettings::WhisperDecodeSettings(const std::optional<std::string>& language,
                                             const std::vector<std::string>& vocabulary, unsigned processorCount,
                                             std::stop_token stop)
    : stop_(std::move(stop)), params_(whisper_full_default_params(WHISPER_SAMPLING_GREEDY)) {
    params_.n_threads = decodingThreadCount(processorCount);
    params_.translate = false;
    params_.no_context = true;
    params_.print_special = false;
    params_.print_progress = false;
    params_.print_realtime = false;
    params_.print_timestamps = false;

    if (!vocabulary.empty()) {
        for (size_t i = 0; i < vocabulary.size(); ++i) {
            if (i > 0) prompt_ += ", ";
            prompt_ += vocabulary[i];
        }
        params_.initial_prompt = prompt_.c_str();
    } else {
        params_.initial_prompt = nullptr;
    }

    if (language && *language != "auto") {
        language_ = *language;
        params_.language = language_->c_str();
    } else {
        params_.language = nullptr;  // detect
    }

    params_.encoder_begin_callback = whisperEncoderBegin;
    params_.encoder_begin_callback_user_data = &stop_;
    params_.abort_callback = whisperAbort;
    params_.abort_callback_user_data = &stop_;
}

std::string boundedWhisperPrompt(std::string prompt, int usedTokens,
                                 const std::function<int(const std::string&)>& countTokens) {
    if (const std::size_t nul = prompt.find('\0'); nul != std::string::npos) prompt.resize(nul);
    if (usedTokens <= 0) return prompt;
    // Every token covers at least one byte, so a shorter suffix cannot hold enough of them.
    std::size_t wanted = static_cast<std::size_t>(usedTokens);
    while (wanted < prompt.size()) {
        // The last space after a comma that leaves at least `wanted` bytes behind it.
        std::size_t cut = prompt.size() - wanted;
        while (cut > 0 && !(prompt[cut] == ' ' && prompt[cut - 1] == ',')) --cut;
        if (cut == 0) break;
        std::string suffix = prompt.substr(cut);
        if (countTokens(suffix) >= usedTokens) return suffix;
        wanted = 2 * suffix.size();
    }
    return prompt;
}

void WhisperDecodeSettings::boundPrompt(int usedTokens, const std::function<int(const std::string&)>& countTokens) {
    if (!params_.initial_prompt) return;
    prompt_ = boundedWhisperPrompt(std::move(prompt_), usedTokens, countTokens);
    params_.initial_prompt = prompt_.c_str();
}

bool WhisperDecodeStop::abortNow() {
    if (!stop_.stop_requested()) return false;
    abortReported_ = true;
    writeDiagnosticLine("INFERENCE_ABORTED");
    return true;
}

bool WhisperDecodeStop::endedCancelled() {
    if (!stop_.stop_requested()) return false;
    if (!abortReported_.exchange(true)) writeDiagnosticLine("INFERENCE_ABORTED");
    return true;
}

bool whisperEncoderBegin(whisper_context*, whisper_state*, void* userData) {
    if (!userData) return false;
    writeDiagnosticLine("INFERENCE_ENCODER_STARTED");
    return !static_cast<const WhisperDecodeStop*>(userData)->stopRequested();
}

bool whisperAbort(void* userData) { return userData && static_cast<WhisperDecodeStop*>(userData)->abortNow(); }

WhisperCppEngine::WhisperCppEngine() : WhisperCppEngine(WhisperLibrary::real()) {}

WhisperCppEngine::WhisperCppEngine(const WhisperLibrary& library, unsigned processorCount, MemoryCeilingSources memory)
    : library_(library), processorCount_(processorCount), memory_(std::move(memory)) {}

WhisperCppEngine::~WhisperCppEngine() { unload(); }

void WhisperCppEngine::load(const std::string& path) {
    unload();
    // Counted here rather than at construction: reading the count costs system-file reads
    // that the helper's start does not need.
    if (processorCount_ == 0) processorCount_ = usableProcessorCount();
    whisper_context_params params = whisper_context_default_params();
    params.flash_attn = true;
    const whisper_full_params decode = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    WhisperLoadWeighing weighing{
        {decode.n_max_text_ctx, decode.greedy.best_of, decodingThreadCount(processorCount_)}, memory_, std::nullopt};
    whisper_context* context = library_.loadModelFile(path.c_str(), params, weighing);
    if (!context) throw EngineError(EngineError::modelLoadFailed);
    context_ = context;
    need_ = weighing.need;
    decoded_ = false;
}

MemoryNeed WhisperCppEngine::recordingNeed(std::uint64_t sampleCount) const {
    if (!context_ || sampleCount == 0) return {};
    const int mels = library_.melCount ? library_.melCount(context_) : mostWhisperMels;
    return whisperDecodeNeed(sampleCount, mels);
}

void WhisperCppEngine::unload() noexcept {
    if (context_) library_.free(context_);
    context_ = nullptr;
    need_.reset();
}

MemoryNeed WhisperCppEngine::unusedWorkingMemory() const {
    if (!need_ || decoded_) return {};
    return need_->firstTranscription;
}

std::string WhisperCppEngine::transcribe(const std::vector<float>& samples, const std::optional<std::string>& language,
                                         const std::vector<std::string>& vocabulary,
                                         const std::shared_ptr<Cancellation>& cancellation) {
    if (!context_) throw EngineError(EngineError::modelUnavailable);
    const std::stop_token stop = stopTokenOf(cancellation);
    if (stop.stop_requested()) return {};
    // whisper.cpp given no samples hands back the segments of the previous decode; there is
    // nothing to recognise, so it is never asked.
    if (samples.empty()) return {};
    if (samples.size() > static_cast<size_t>(INT_MAX)) throw EngineError(EngineError::inferenceFailed);

    WhisperDecodeSettings settings(language, vocabulary, processorCount_, stop);
    if (library_.textContext && library_.tokenCount) {
        // The library keeps at most half its text context of prompt, less one for its marker.
        const int used = std::min(settings.params().n_max_text_ctx, library_.textContext(context_) / 2) - 1;
        settings.boundPrompt(used,
                             [this](const std::string& text) { return library_.tokenCount(context_, text.c_str()); });
    }
    decoded_ = true;
    const int status = library_.full(context_, settings.params(), samples.data(), static_cast<int>(samples.size()));
    if (settings.stop().endedCancelled()) return {};
    if (status != 0) throw EngineError(EngineError::inferenceFailed);

    std::string text;
    const int segments = library_.fullNSegments(context_);
    for (int i = 0; i < segments; ++i) {
        if (const char* segment = library_.fullGetSegmentText(context_, i)) text += segment;
    }
    // whisper.cpp's byte-level tokens can split a character, even across two segments: the
    // joined text is whole again, and what is still broken becomes U+FFFD, so the user keeps
    // the rest of the transcript.
    return trimWhitespaceAndNewlines(repairUTF8(text));
}

}  // namespace norvel2
