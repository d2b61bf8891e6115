/*
 * Decodes with the vocabulary prompt, checks a weak or empty prompted result against an unprompted
 * decode, and wraps both in the greedy empty-transcript fallback.
 */
#include "Norvel2Engine/Sibilo/WhisperRecognition.h"

namespace norvel2::WhisperRecognition {

namespace {

// decode runs at most twice here, the second time only for a prompted decode.
Decoded promptedAttempt(const DecodingOptions& options, const Decode& decode, bool& suspected) {
    Decoded first = decode(options);
    if (!options.promptTokens) return first;
    // The prompted result is kept when it has text and its confidence is unknown or at least 0.75.
    if (!first.result.text.empty() && (!first.result.confidence || *first.result.confidence >= suspiciousConfidence)) {
        return first;
    }

    DecodingOptions unprompted = options;
    unprompted.promptTokens.reset();
    Decoded second = decode(unprompted);
    // E.g. prompted confidence 0.6 against unprompted 0.8: the unprompted result wins and the
    // prompt is suspected; a missing confidence counts as 0.
    if (!second.result.text.empty() &&
        (first.result.text.empty() || second.result.confidence.value_or(0) > first.result.confidence.value_or(0))) {
        suspected = true;
        return second;
    }
    return first;
}

}  // namespace

Outcome run(const DecodingOptions& options, const WhisperFallback::LanguageDetection& detectLanguage,
            const Decode& decode) {
    Outcome outcome;
    bool suspected = false;
    Decoded first = promptedAttempt(options, decode, suspected);

    const WhisperFallback::Check<Decoded> check{
        [](const Decoded& decoded) { return decoded.result.text.empty(); },
        [](const Decoded& decoded) { return decoded.compressionRatio; },
    };
    // The retry runs greedy options, which carry no prompt, so it never marks suspicion.
    bool retrySuspected = false;
    outcome.decoded = WhisperFallback::retry<Decoded>(
        std::move(first), options, check, detectLanguage,
        [&](const DecodingOptions& copy) { return promptedAttempt(copy, decode, retrySuspected); });
    outcome.suspected = suspected;
    return outcome;
}

}  // namespace norvel2::WhisperRecognition
