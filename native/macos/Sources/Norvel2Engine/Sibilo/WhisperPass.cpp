/*
 * Runs one Sibilo recognition over the Whisper pipeline. recognizeWhisper hands decode and
 * detectLanguage to WhisperRecognition::run for the prompted attempt and the whole-recording
 * fallback. It then retries each empty window alone through the same two functions, on that
 * window's samples only. decode folds one pipeline transcription into cleaned text, a confidence,
 * the worst compression ratio and per-window pieces. Each call into the pipeline is followed by a
 * cancellation check, so a cancelled run surfaces as CancellationError and not as the pipeline's
 * own failure.
 */
#include "Norvel2Engine/Sibilo/WhisperPass.h"

#include "Norvel2Engine/Sibilo/WhisperChunking.h"
#include "Norvel2Engine/Sibilo/WhisperText.h"

#include <algorithm>
#include <cmath>

namespace norvel2::sibilo {

namespace {

void throwIfCancelled(const WhisperPass& pass) {
    if (pass.cancellation && pass.cancellation->isCancelled()) throw CancellationError();
}

// None when the pipeline has no tokenizer, since the boundary between ordinary and special ids
// comes from it.
std::optional<float> confidenceOf(const WhisperPipeline& pipeline, const std::vector<TokenLogProbabilities>& tokens) {
    const auto tokenizer = pipeline.tokenizer();
    if (!tokenizer) return std::nullopt;
    return WhisperText::confidence(tokens, tokenizer->firstSpecialTokenId());
}

// The part of the samples a window covers; a window reported past the end is clamped to an
// empty range rather than read out of bounds.
std::span<const float> windowSamples(std::span<const float> samples, const SampleRange& range) {
    // With 100 samples, a range of 80 to 150 becomes 80 to 100, and 120 to 130 becomes the empty
    // 100 to 100; end is clamped from start, so it never falls before it.
    const auto count = static_cast<std::int64_t>(samples.size());
    const std::int64_t start = std::clamp<std::int64_t>(range.start, 0, count);
    const std::int64_t end = std::clamp<std::int64_t>(range.end, start, count);
    return samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

std::optional<DetectedLanguage> detectLanguage(std::span<const float> samples, const WhisperPass& pass) {
    if (!pass.pipeline->isMultilingual()) return std::nullopt;
    throwIfCancelled(pass);
    LanguageDetectionResult detection;
    try {
        detection = pass.pipeline->detectLanguage(samples);
    } catch (...) {
        // A pipeline stopped by cancellation fails with its own error; checking again here turns
        // that into CancellationError, while any other failure is rethrown unchanged.
        throwIfCancelled(pass);
        throw;
    }
    throwIfCancelled(pass);
    const auto found = detection.langLogProbs.find(detection.language);
    // The log-probability becomes a probability, e.g. -0.5 gives about 0.61; a language missing
    // from the map counts as 0, which the fallback's 0.2 minimum rejects.
    const float probability = found == detection.langLogProbs.end() ? 0.0f : std::exp(found->second);
    return DetectedLanguage{detection.language, probability};
}

WhisperRecognition::Decoded decode(const DecodingOptions& options, std::span<const float> samples,
                                   const WhisperPass& pass) {
    throwIfCancelled(pass);
    const std::shared_ptr<Cancellation> cancellation = pass.cancellation;
    // The cancellation is captured by value because the pipeline may call this from its own
    // threads; answering false stops the decode.
    const TranscriptionProgressCallback progress = [cancellation](const TranscriptionProgress&) {
        if (!cancellation) return true;
        cancellation->reportDecoderProgress();
        return !cancellation->isCancelled();
    };

    PipelineTranscription transcription;
    try {
        transcription = pass.pipeline->transcribe(samples, options, progress, stopTokenOf(cancellation));
    } catch (...) {
        throwIfCancelled(pass);
        throw;
    }
    throwIfCancelled(pass);

    const auto sampleCount = static_cast<std::int64_t>(samples.size());
    // Only a voice-chunked decode longer than one window can lose a chunk, so only then are the
    // results checked against the pipeline's chunk count.
    if (options.chunkingStrategy == ChunkingStrategy::voiceActivity && pass.windowSamples < sampleCount) {
        WhisperChunking::requireEveryChunk(transcription.results.size(), transcription.chunkCount);
    }

    std::vector<WhisperSegment> segments;
    std::vector<std::string> texts;
    for (auto& result : transcription.results) {
        texts.push_back(result.text);
        for (auto& segment : result.segments) segments.push_back(std::move(segment));
    }

    WhisperRecognition::Decoded decoded;
    decoded.result.text = WhisperText::clean(texts);
    std::vector<TokenLogProbabilities> tokens;
    for (const auto& segment : segments) {
        tokens.insert(tokens.end(), segment.tokenLogProbs.begin(), segment.tokenLogProbs.end());
        // The worst segment's ratio stands for the whole decode, so one repetition loop is enough
        // for the fallback to reject a retry.
        decoded.compressionRatio = std::max(decoded.compressionRatio, segment.compressionRatio);
    }
    decoded.result.confidence = confidenceOf(*pass.pipeline, tokens);
    decoded.windows = WhisperWindow::split(segments, sampleCount, pass.windowSamples);
    return decoded;
}

SibiloRecognition recognizeWhisper(std::span<const float> samples, const DecodingOptions& options,
                                   const WhisperPass& pass) {
    auto outcome = WhisperRecognition::run(
        options, [&] { return detectLanguage(samples, pass); },
        [&](const DecodingOptions& given) { return decode(given, samples, pass); });

    const WhisperFallback::Check<WhisperWindow> check{
        [](const WhisperWindow& window) { return window.text().empty(); },
        [](const WhisperWindow& window) { return window.compressionRatio; },
    };
    auto windows = WhisperFallback::retryEmptyWindows<WhisperWindow>(
        outcome.decoded.windows, options, check,
        [&](const WhisperWindow& window) -> std::optional<DetectedLanguage> {
            const auto part = windowSamples(samples, window.samples);
            // A window outside the samples gets no language detection, and below it the window is
            // returned unchanged.
            if (part.empty()) return std::nullopt;
            return detectLanguage(part, pass);
        },
        [&](const WhisperWindow& window, const DecodingOptions& given) {
            const auto part = windowSamples(samples, window.samples);
            if (part.empty()) return window;
            // The window's samples are decoded as a recording of their own; the inner windows this
            // yields are joined into one window that keeps the outer sample range.
            const auto decoded = decode(given, part, pass);
            WhisperWindow retried;
            retried.samples = window.samples;
            for (const auto& inner : decoded.windows) {
                retried.rawText += inner.rawText;
                retried.tokenLogProbs.insert(retried.tokenLogProbs.end(), inner.tokenLogProbs.begin(),
                                             inner.tokenLogProbs.end());
            }
            retried.compressionRatio = decoded.compressionRatio;
            return retried;
        });

    // No window changed, so the first outcome stands.
    if (!windows) return SibiloRecognition{std::move(outcome.decoded.result), outcome.suspected};

    std::string raw;
    std::vector<TokenLogProbabilities> tokens;
    for (const auto& window : *windows) {
        raw += window.rawText;
        tokens.insert(tokens.end(), window.tokenLogProbs.begin(), window.tokenLogProbs.end());
    }
    EngineResult result;
    // The raw texts are joined without separators and cleaned once; the suspicion flag still comes
    // from the first outcome.
    result.text = WhisperText::clean({raw});
    result.confidence = confidenceOf(*pass.pipeline, tokens);
    return SibiloRecognition{std::move(result), outcome.suspected};
}

}  // namespace norvel2::sibilo
