#pragma once

#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/Sibilo/DecodingOptions.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvel2 {

struct DetectedLanguage {
    std::string language;
    float probability = 0;
};

// The greedy retry of an empty transcript (or of one empty window): language detection,
// a plain decode and a compression-ratio guard against repetition loops.
namespace WhisperFallback {

inline constexpr float minimumLanguageProbability = 0.2f;

template <typename T>
struct Check {
    std::function<bool(const T&)> isEmpty;
    std::function<float(const T&)> compressionRatio;
};

using LanguageDetection = std::function<std::optional<DetectedLanguage>()>;

template <typename T>
using Run = std::function<T(const DecodingOptions&)>;

// Temperature 0 without temperature fallback, first-token threshold or prompt tokens.
DecodingOptions greedy(const DecodingOptions& options);

template <typename T>
T retry(T value, const DecodingOptions& options, const Check<T>& check, const LanguageDetection& detectLanguage,
        const Run<T>& run) {
    if (!check.isEmpty(value)) return value;

    DecodingOptions copy = greedy(options);
    if (!copy.language && copy.detectLanguage) {
        std::optional<DetectedLanguage> detected;
        try {
            detected = detectLanguage();
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            return value;
        }
        if (detected) {
            if (!(detected->probability >= minimumLanguageProbability)) return value;
            copy.language = detected->language;
            copy.detectLanguage = false;
        }
    }

    std::optional<T> retried;
    try {
        retried.emplace(run(copy));
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        return value;
    }

    if (!options.compressionRatioThreshold) return std::move(*retried);
    if (check.compressionRatio(*retried) > *options.compressionRatioThreshold) return value;
    return std::move(*retried);
}

template <typename T>
T transcribe(const DecodingOptions& options, const Check<T>& check, const LanguageDetection& detectLanguage,
             const Run<T>& run) {
    return retry<T>(run(options), options, check, detectLanguage, run);
}

// Retries each empty value on its own, but only when some value is not empty: an entirely
// empty transcript is left to the whole-recording fallback. None when nothing changed.
template <typename T>
std::optional<std::vector<T>> retryEmptyWindows(
    std::vector<T> values, const DecodingOptions& options, const Check<T>& check,
    const std::function<std::optional<DetectedLanguage>(const T&)>& detectLanguage,
    const std::function<T(const T&, const DecodingOptions&)>& run) {
    bool anyNonEmpty = false;
    for (const auto& value : values) {
        if (!check.isEmpty(value)) {
            anyNonEmpty = true;
            break;
        }
    }
    if (!anyNonEmpty) return std::nullopt;

    bool changed = false;
    for (auto& value : values) {
        if (!check.isEmpty(value)) continue;
        const T& original = value;
        T retried = retry<T>(
            value, options, check, [&] { return detectLanguage(original); },
            [&](const DecodingOptions& copy) { return run(original, copy); });
        if (!check.isEmpty(retried)) {
            value = std::move(retried);
            changed = true;
        }
    }
    if (!changed) return std::nullopt;
    return values;
}

}  // namespace WhisperFallback

}  // namespace norvel2
