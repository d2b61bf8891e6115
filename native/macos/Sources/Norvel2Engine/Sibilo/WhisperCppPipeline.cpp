/*
 * Runs Whisper recognition on whisper.cpp. A shared Model holds the loaded context, the segment
 * seeker and the memory need behind one mutex, and transcribe and detectLanguage each take a
 * DecodingTurn so that only one decode uses the context at a time. transcribe splits the samples
 * into voice chunks when asked to and when they are longer than one window. transcribeChunk then
 * decodes each chunk window by window with decodeWindow and lets the seeker choose where the next
 * window starts. A Control per transcription carries the stop token, the progress callback and the
 * counters to whisper.cpp's callbacks.
 */
#include "Norvel2Engine/Sibilo/WhisperCppPipeline.h"

#include "Norvel2Engine/CheckedModelLoad.h"
#include "Norvel2Engine/ComputeThreads.h"
#include "Norvel2Engine/RecordingMemoryNeed.h"
#include "Norvel2Engine/Sibilo/CompressionRatio.h"
#include "Norvel2Engine/Sibilo/WhisperChunking.h"
#include "Norvel2Engine/Sibilo/WhisperText.h"
#include "Norvel2Engine/WhisperCpp/WhisperCppEngine.h"
#include "Norvel2Platform/Audio/SpeechSampleRate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <whisper.h>

namespace norvel2 {

namespace {

constexpr int sampleRate = static_cast<int>(speechSampleRate);
// whisper.cpp encodes 30 s of audio per pass.
constexpr std::int64_t windowSamples = WhisperPipeline::defaultWindowSamples;

}  // namespace

// The mutex guards only which context is loaded and whose turn it is to decode; it is never held
// while whisper.cpp decodes or a caller's seeker or progress callback runs, so those may
// tokenize or ask the pipeline anything. An unloaded context is freed once the decode that
// still uses it ends.
struct WhisperCppPipeline::Model {
    std::mutex mutex;
    // Shared so that unloading during a decode only drops this reference; the decode's
    // DecodingTurn keeps the context alive.
    std::shared_ptr<whisper_context> context;
    // Replaced by setSegmentSeeker; each decode copies it at its start.
    std::shared_ptr<SegmentSeeker> seeker;
    // Filled from the load weighing when that reports a need, else left default.
    ModelMemoryNeed need;
    // Set once the context has decoded: the library keeps the buffers that took.
    std::atomic<bool> decoded{false};
    // The context's own decoding state serves one decode at a time.
    bool decoding = false;
    std::condition_variable decodingEnded;

    // Returns a copy taken under the lock, so the caller keeps the context alive even if it is
    // unloaded meanwhile; null when nothing is loaded.
    std::shared_ptr<whisper_context> loaded() {
        std::lock_guard guard(mutex);
        return context;
    }
};

namespace {

// The context's decoding state for the duration of one decode, waited for without a lock held.
class DecodingTurn {
public:
    // Waits for any other decode to end, then claims the turn and copies the context and seeker,
    // so unloadModels or setSegmentSeeker during this decode affect only later ones.
    explicit DecodingTurn(WhisperCppPipeline::Model& model) : model_(model) {
        std::unique_lock lock(model_.mutex);
        model_.decodingEnded.wait(lock, [&] { return !model_.decoding; });
        model_.decoding = true;
        context_ = model_.context;
        seeker_ = model_.seeker;
    }
    // Clears the flag under the lock and notifies after releasing it, so one waiter wakes and
    // claims the next turn. The context copy is dropped after this body, which frees a context
    // unloaded meanwhile.
    ~DecodingTurn() {
        {
            std::lock_guard guard(model_.mutex);
            model_.decoding = false;
        }
        model_.decodingEnded.notify_one();
    }
    // A copy would clear the flag twice and could end another decode's turn early.
    DecodingTurn(const DecodingTurn&) = delete;
    DecodingTurn& operator=(const DecodingTurn&) = delete;

    whisper_context* context() const { return context_.get(); }
    SegmentSeeker& seeker() const { return *seeker_; }

private:
    WhisperCppPipeline::Model& model_;
    std::shared_ptr<whisper_context> context_;
    std::shared_ptr<SegmentSeeker> seeker_;
};

}  // namespace

// What one transcription's callbacks share. whisper.cpp filters the logits of several decoders
// on threads of its own at once, so what they write is atomic.
struct WhisperCppPipeline::Control {
    whisper_context* context = nullptr;
    SegmentSeeker* seeker = nullptr;
    const TranscriptionProgressCallback* progress = nullptr;
    std::stop_token stop;
    // The absolute sample where the window being decoded starts, reported with progress.
    std::atomic<std::int64_t> windowSeek{0};
    // Counts logits-filter calls across every window and chunk of the transcription, not per
    // window.
    std::atomic<int> tokenCount{0};
    // Set once the progress callback returns false and never reset, so the rest of the
    // transcription stops.
    std::atomic<bool> progressDeclined{false};

    // Checked by whisper.cpp's abort and encoder callbacks and before and after each window.
    bool stopped() const { return progressDeclined || stop.stop_requested(); }
};

namespace {

// Tokenizes with the model's current context and answers an empty list while no model is loaded.
class WhisperCppTokenizer final : public SibiloTokenizer {
public:
    WhisperCppTokenizer(std::shared_ptr<WhisperCppPipeline::Model> model, std::int32_t specialTokenBegin)
        : model_(std::move(model)), specialTokenBegin_(specialTokenBegin) {}

    // Tokenizing reads only the vocabulary, which a decode running meanwhile does not touch.
    std::vector<std::int32_t> encode(const std::string& text) const override {
        // The copy keeps the context alive through both calls even if it is unloaded meanwhile.
        const std::shared_ptr<whisper_context> context = model_->loaded();
        if (!context) return {};
        // Counts first, then tokenizes into a buffer of that size; a count of zero or less, or a
        // failed tokenize, gives an empty list.
        const int needed = whisper_token_count(context.get(), text.c_str());
        if (needed <= 0) return {};
        std::vector<whisper_token> tokens(static_cast<std::size_t>(needed));
        const int written = whisper_tokenize(context.get(), text.c_str(), tokens.data(), needed);
        if (written < 0) return {};
        tokens.resize(static_cast<std::size_t>(written));
        return std::vector<std::int32_t>(tokens.begin(), tokens.end());
    }

    // The end-of-text token id, read when the pipeline was constructed.
    std::int32_t firstSpecialTokenId() const override { return specialTokenBegin_; }

private:
    std::shared_ptr<WhisperCppPipeline::Model> model_;
    std::int32_t specialTokenBegin_;
};

// whisper.cpp stops after the graph computation under way once this answers true.
bool abortRequested(void* data) { return static_cast<const WhisperCppPipeline::Control*>(data)->stopped(); }

// Refusing the encoder skips the encode of a window once a stop was asked for.
bool encoderMayBegin(whisper_context*, whisper_state*, void* data) { return !abortRequested(data); }

}  // namespace

// Loads on the CPU only. The weighing is given the prompt token limit, the default top-K and the
// resolved thread count, and may come back with the model's memory need.
std::shared_ptr<WhisperPipeline> WhisperCppPipeline::load(const std::string& modelFolder, const std::filesystem::path&,
                                                          int threads) {
    // The tokenizer folder only tells that the vocabulary comes with the model file.
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    threads = computeThreadCount(threads);
    WhisperLoadWeighing weighing{
        {static_cast<int>(WhisperText::maximumPromptTokens), DecodingOptions{}.topK, threads}, {}, std::nullopt};
    whisper_context* context = nullptr;
    try {
        context = loadCheckedWhisperModel(std::filesystem::path(modelFolder) / modelFileName, params, weighing);
    } catch (const ModelLoadError& error) {
        // Load failures reach callers as WhisperPipelineError, like every other failure here.
        throw WhisperPipelineError(error.what());
    }

    auto model = std::make_shared<Model>();
    // whisper_free runs when the last holder, the Model or a decode's turn, drops the context.
    model->context = std::shared_ptr<whisper_context>(context, whisper_free);
    if (weighing.need) model->need = *weighing.need;
    // The default seeker until setSegmentSeeker replaces it; SibiloEngine wraps it to force
    // progress.
    model->seeker = std::make_shared<DefaultSegmentSeeker>();
    return std::shared_ptr<WhisperPipeline>(new WhisperCppPipeline(std::move(model), threads));
}

// The tokenizer shares the Model, so it sees later unloads; its special-token id is read once here
// from the context.
WhisperCppPipeline::WhisperCppPipeline(std::shared_ptr<Model> model, int threads)
    : model_(std::move(model)),
      tokenizer_(std::make_shared<WhisperCppTokenizer>(model_, whisper_token_eot(model_->context.get()))),
      threads_(threads) {}

WhisperCppPipeline::~WhisperCppPipeline() = default;

// With no report, SibiloEngine falls back to the pipeline's default window length.
std::optional<std::int64_t> WhisperCppPipeline::featureExtractorWindowSamples() const {
    // The mel window is fixed by whisper.cpp; the default window length describes it.
    return std::nullopt;
}

int WhisperCppPipeline::maximumTokenContext() const {
    const std::shared_ptr<whisper_context> context = model_->loaded();
    if (!context) return 0;
    // An unloaded model answers 0; a loaded one answers half its text context, for example 448
    // gives 224.
    return whisper_n_text_ctx(context.get()) / 2;
}

bool WhisperCppPipeline::isMultilingual() const {
    const std::shared_ptr<whisper_context> context = model_->loaded();
    return context && whisper_is_multilingual(context.get()) != 0;
}

std::shared_ptr<const SibiloTokenizer> WhisperCppPipeline::tokenizer() const { return tokenizer_; }

// There is no classifier of its own, so VoiceChunker falls back to its energy classifier.
std::shared_ptr<const VoiceFrameClassifier> WhisperCppPipeline::voiceFrameClassifier() const { return nullptr; }

std::shared_ptr<SegmentSeeker> WhisperCppPipeline::segmentSeeker() const {
    std::lock_guard guard(model_->mutex);
    return model_->seeker;
}

// A decode under way keeps the seeker it started with.
void WhisperCppPipeline::setSegmentSeeker(std::shared_ptr<SegmentSeeker> seeker) {
    // A null seeker restores the default one, so a later decode always has a seeker to call.
    if (!seeker) seeker = std::make_shared<DefaultSegmentSeeker>();
    std::lock_guard guard(model_->mutex);
    model_->seeker = std::move(seeker);
}

std::optional<ModelMemoryNeed> WhisperCppPipeline::memoryNeed() const {
    if (!model_->loaded()) return std::nullopt;
    return model_->need;
}

MemoryNeed WhisperCppPipeline::unusedWorkingMemory() const {
    // The first transcription's working memory counts as unused until any decode or language
    // detection has marked the context decoded; after that nothing is reported.
    if (!model_->loaded() || model_->decoded) return {};
    return model_->need.firstTranscription;
}

void WhisperCppPipeline::unloadModels() {
    std::shared_ptr<whisper_context> released;
    {
        std::lock_guard guard(model_->mutex);
        // Swapped out under the lock and freed when released goes out of scope, after the lock is
        // gone. A decode holding its own copy frees it instead when its turn ends. The tokenizer
        // and the queries then see no model.
        released.swap(model_->context);
    }
    // Freed here, or by the decode still using it when that ends.
}

MemoryNeed WhisperCppPipeline::decodeNeed(std::uint64_t sampleCount) const {
    const std::shared_ptr<whisper_context> context = model_->loaded();
    if (!context || sampleCount == 0) return {};
    // Only a window's worth of samples is ever decoded at once, so a recording of any length is
    // charged for at most one window; zero samples need nothing.
    return whisperDecodeNeed(std::min<std::uint64_t>(sampleCount, windowSamples), whisper_model_n_mels(context.get()));
}

PipelineTranscription WhisperCppPipeline::transcribe(std::span<const float> samples, const DecodingOptions& options,
                                                     const TranscriptionProgressCallback& progress,
                                                     std::stop_token stop) {
    // Held for the whole transcription, so a second transcribe or a detectLanguage waits until
    // this one returns or throws.
    const DecodingTurn turn(*model_);
    if (!turn.context()) throw WhisperPipelineError("no Whisper model loaded");

    // whisper.cpp would decode an unknown code with a wrong language token and give a
    // meaningless transcript; refuse it instead.
    if (options.language && whisper_is_multilingual(turn.context()) && whisper_lang_id(options.language->c_str()) < 0) {
        // English-only models skip this check, since decodeWindow decodes them in English whatever
        // is asked.
        throw WhisperPipelineError("unknown language code: " + *options.language);
    }

    std::vector<SampleRange> chunks;
    const auto count = static_cast<std::int64_t>(samples.size());
    // Voice chunks are used only when asked for and longer than one window. Otherwise the whole
    // recording, even an empty one, is one chunk, and an empty chunk decodes to an empty result.
    if (options.chunkingStrategy == ChunkingStrategy::voiceActivity && count > windowSamples) {
        chunks = VoiceChunker(WhisperChunking::windowPadding, voiceFrameClassifier())
                     .chunkAll(samples, windowSamples, options);
    } else {
        chunks.push_back({0, count});
    }

    // One Control serves every chunk, so the token count and a declined progress carry across
    // chunks.
    Control control;
    control.context = turn.context();
    control.seeker = &turn.seeker();
    control.progress = &progress;
    control.stop = std::move(stop);
    PipelineTranscription transcription;
    // chunkCount lets the caller check for a result per chunk, as
    // WhisperChunking::requireEveryChunk does.
    transcription.chunkCount = chunks.size();
    transcription.results.reserve(chunks.size());
    for (const auto& chunk : chunks) {
        const auto part =
            samples.subspan(static_cast<std::size_t>(chunk.start), static_cast<std::size_t>(chunk.count()));
        transcription.results.push_back(transcribeChunk(part, chunk.start, options, control));
    }
    return transcription;
}

TranscriptionResult WhisperCppPipeline::transcribeChunk(std::span<const float> samples, std::int64_t chunkStart,
                                                        const DecodingOptions& options, Control& control) {
    TranscriptionResult result;
    const auto count = static_cast<std::int64_t>(samples.size());
    std::int64_t seek = 0;
    // Each pass decodes at most one window from seek, which is relative to the chunk. Example: for
    // a chunk of 1.5 windows whose seeker consumes what was decoded, passes cover [0, W) then [W,
    // 1.5W), and the second answer's seek reaches the count and ends the loop.
    while (seek < count) {
        if (control.stopped()) throw WhisperPipelineError("decoding stopped");
        const std::int64_t end = std::min(count, seek + windowSamples);
        // Absolute position, so progress reports places in the whole recording.
        control.windowSeek = chunkStart + seek;
        const WindowDecoding decoding = decodeWindow(
            samples.subspan(static_cast<std::size_t>(seek), static_cast<std::size_t>(end - seek)), options, control);

        // The seeker gets the count of segments kept so far in this chunk, the chunk-relative
        // seek, the window length, and the timestamp-begin and end-of-text token ids.
        const SeekQuery query{decoding,
                              options,
                              result.segments.size(),
                              seek,
                              windowSamples,
                              sampleRate,
                              whisper_token_beg(control.context),
                              whisper_token_eot(control.context),
                              tokenizer_.get()};
        SeekAnswer answer = control.seeker->findSeekPointAndSegments(query);
        if (options.wordTimestamps) {
            // Word timestamps are added after the seek is chosen, only to the segments the seeker
            // kept.
            answer.segments = control.seeker->addWordTimestamps(std::move(answer.segments), options);
        }
        // A seeker that stays put would decode the same audio for ever.
        if (answer.seek <= seek) throw WhisperPipelineError("segment seeker did not advance");
        for (auto& segment : answer.segments) {
            // The seeker worked with chunk-relative seeks; adding chunkStart places each segment
            // in the whole recording.
            segment.seek += chunkStart;
            result.text += segment.text;
            result.segments.push_back(std::move(segment));
        }
        seek = answer.seek;
    }
    return result;
}

WindowDecoding WhisperCppPipeline::decodeWindow(std::span<const float> samples, const DecodingOptions& options,
                                                Control& control) {
    whisper_context* context = control.context;
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = threads_;
    params.translate = options.task == DecodingTask::translate;
    // Each window decodes without the text of the one before; only the caller's prompt tokens
    // condition it.
    params.no_context = true;
    // Without timestamp tokens whisper.cpp decodes the window in one pass and moves on by the
    // whole window; with them it seeks inside the window by the decoded timestamps, which
    // would take the seeking away from our segment seeker.
    params.no_timestamps = true;
    params.single_segment = false;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.token_timestamps = options.wordTimestamps;
    params.suppress_blank = options.suppressBlank;
    params.temperature = options.temperature;
    // With no fallback count the increment is zero, so the temperature never rises.
    params.temperature_inc = options.temperatureFallbackCount > 0 ? options.temperatureIncrementOnFallback : 0.0f;
    // A topK of zero or less still runs one candidate.
    params.greedy.best_of = std::max(1, options.topK);
    // whisper.cpp's repetition guard stands in for the compression-ratio check of a window.
    params.entropy_thold = options.compressionRatioThreshold ? *options.compressionRatioThreshold : 0.0f;
    // An unset log-probability threshold becomes minus infinity, which no average log probability
    // falls below.
    params.logprob_thold =
        options.logProbThreshold ? *options.logProbThreshold : -std::numeric_limits<float>::infinity();
    params.no_speech_thold = options.noSpeechThreshold ? *options.noSpeechThreshold : 1.0f;

    std::string language;
    // English-only models always get English. A multilingual model gets the asked language, else
    // "auto" or English. The local string lives until whisper_full returns.
    if (!whisper_is_multilingual(context)) {
        language = "en";
    } else if (options.language) {
        language = *options.language;
    } else {
        language = options.detectLanguage ? "auto" : "en";
    }
    params.language = language.c_str();
    params.detect_language = false;

    if (options.promptTokens && !options.promptTokens->empty()) {
        // Points into options, which outlives the decode.
        params.prompt_tokens = options.promptTokens->data();
        params.prompt_n_tokens = static_cast<int>(options.promptTokens->size());
    }

    params.abort_callback = abortRequested;
    params.abort_callback_user_data = &control;
    params.encoder_begin_callback = encoderMayBegin;
    params.encoder_begin_callback_user_data = &control;
    // Runs once per sampled token on whisper.cpp's threads. A progress callback that returns false
    // sets progressDeclined, which the abort and encoder callbacks then see.
    params.logits_filter_callback = [](whisper_context*, whisper_state*, const whisper_token_data*, int, float*,
                                       void* data) {
        auto& control = *static_cast<Control*>(data);
        const int tokens = ++control.tokenCount;
        if (control.progress && *control.progress &&
            !(*control.progress)(TranscriptionProgress{control.windowSeek, tokens})) {
            control.progressDeclined = true;
        }
    };
    params.logits_filter_callback_user_data = &control;

    // Set before decoding, so the working memory counts as taken even if this decode fails.
    model_->decoded = true;
    const int status = whisper_full(context, params, samples.data(), static_cast<int>(samples.size()));
    // A stop is reported as a stop even when whisper.cpp also returned an error for it.
    if (control.stopped()) throw WhisperPipelineError("decoding stopped");
    if (status != 0) throw WhisperPipelineError("Whisper decoding failed");

    WindowDecoding decoding;
    // With timestamps off the whole window is taken as decoded, so the default seeker moves on by
    // its full length.
    decoding.decodedSamples = static_cast<std::int64_t>(samples.size());
    const int segments = whisper_full_n_segments(context);
    for (int i = 0; i < segments; ++i) {
        WhisperSegment segment;
        const char* text = whisper_full_get_segment_text(context, i);
        segment.text = text ? text : "";
        const int tokens = whisper_full_n_tokens(context, i);
        for (int j = 0; j < tokens; ++j) {
            const whisper_token_data data = whisper_full_get_token_data(context, i, j);
            // One entry per token, pairing its id with its log probability.
            segment.tokenLogProbs.push_back({{data.id, data.plog}});
        }
        // Each segment carries the compression ratio of its own text.
        segment.compressionRatio = textCompressionRatio(segment.text);
        decoding.segments.push_back(std::move(segment));
    }
    return decoding;
}

LanguageDetectionResult WhisperCppPipeline::detectLanguage(std::span<const float> samples) {
    const DecodingTurn turn(*model_);
    if (!turn.context()) throw WhisperPipelineError("no Whisper model loaded");
    if (samples.empty()) throw WhisperPipelineError("no audio to detect a language in");
    whisper_context* context = turn.context();
    const int threads = threads_;
    // whisper.cpp detects from the first window only; the rest would just be turned into
    // features for nothing.
    samples = samples.first(std::min<std::size_t>(samples.size(), static_cast<std::size_t>(windowSamples)));
    // Marks the context used, so unusedWorkingMemory stops reporting the first transcription's
    // memory.
    model_->decoded = true;
    if (whisper_pcm_to_mel(context, samples.data(), static_cast<int>(samples.size()), threads) != 0) {
        throw WhisperPipelineError("Whisper features could not be computed");
    }
    // One slot per language id, from 0 to whisper_lang_max_id.
    std::vector<float> probabilities(static_cast<std::size_t>(whisper_lang_max_id() + 1), 0.0f);
    // Detects from the features just computed, starting at offset 0.
    const int id = whisper_lang_auto_detect(context, 0, threads, probabilities.data());
    if (id < 0) throw WhisperPipelineError("Whisper language detection failed");

    LanguageDetectionResult result;
    result.language = whisper_lang_str(id);
    for (int i = 0; i <= whisper_lang_max_id(); ++i) {
        const char* code = whisper_lang_str(i);
        if (!code) continue;
        // Probabilities become natural logs, and a probability of 0 gives minus infinity; ids
        // without a code are skipped.
        result.langLogProbs[code] = std::log(probabilities[static_cast<std::size_t>(i)]);
    }
    return result;
}

}  // namespace norvel2
