#pragma once

#include "Norvel2Engine/Parakeet/CtcKeywordSpotter.h"
#include "Norvel2Engine/Parakeet/PreloadedValue.h"
#include "Norvel2Engine/Parakeet/TransducerRecognizer.h"
#include "Norvel2Engine/Parakeet/VocabularyRescorer.h"

#include <functional>
#include <mutex>
#include <optional>

namespace norvel2 {

// Corrects a Parakeet transcript toward the user's custom vocabulary with a separate CTC
// model. The CTC model loads lazily (or ahead of time on request) and stays loaded until
// released; the spotter and rescorer are rebuilt only when the vocabulary list changes. A
// boost problem never fails a transcription: the text stays as it is and
// "VOCABULARY_BOOST_FAILED" goes to standard error.
class ParakeetVocabularyBooster {
public:
    using CtcPair = std::pair<std::shared_ptr<const CtcModelSet>, std::shared_ptr<const CtcTokenizer>>;
    using RescorerFactory = std::function<std::shared_ptr<const VocabularyRescorer>(
        std::shared_ptr<const CtcKeywordSpotter>, CustomVocabularyContext, VocabularyRescorerConfig,
        std::filesystem::path)>;

    static constexpr double contextBiasingWeight = 4.5;
    static constexpr double margin = 0.5;  // seconds

    // `makeThread` makes the thread of each CTC load, as PreloadedValue says.
    explicit ParakeetVocabularyBooster(std::shared_ptr<CtcModelLoader> loader, RescorerFactory makeRescorer = {},
                                       ThreadMaker makeThread = {});
    ParakeetVocabularyBooster(const ParakeetVocabularyBooster&) = delete;
    ParakeetVocabularyBooster& operator=(const ParakeetVocabularyBooster&) = delete;

    // Sets the vocabulary model folder (none unless absolute) and drops what was loaded.
    void configure(const std::optional<std::string>& path);
    void release();
    // Starts loading the CTC model in the background and returns at once. A preload that cannot
    // begin (no thread to be had) is dropped without a word, as a failing one is, and leaves
    // nothing behind: the next preload or rescoring loads anew.
    void preload();

    // The corrected text, or none when it stays unchanged. Throws only CancellationError,
    // when `stop` is requested.
    std::optional<std::string> rescore(const std::string& text, const std::vector<TokenTiming>& tokenTimings,
                                       const std::vector<float>& samples, const std::vector<std::string>& vocabulary,
                                       std::stop_token stop = {});

    // Minimum similarity floor by the number of terms.
    static double similarityFloor(std::size_t termCount);

    // For tests and diagnostics: whether the CTC pair is held.
    bool ctcHeld() const { return ctc_.isHeld(); }

private:
    struct ActiveVocabulary {
        std::vector<std::string> words;
        CustomVocabularyContext context;
        std::shared_ptr<const CtcKeywordSpotter> spotter;
        std::shared_ptr<const VocabularyRescorer> rescorer;
    };

    PreloadedValue<CtcPair>::Loader loader(const std::filesystem::path& folder) const;
    void releaseLocked();

    std::shared_ptr<CtcModelLoader> models_;
    RescorerFactory makeRescorer_;
    std::mutex mutex_;
    std::optional<std::filesystem::path> directory_;
    PreloadedValue<CtcPair> ctc_;
    std::optional<ActiveVocabulary> active_;
};

}  // namespace norvel2
