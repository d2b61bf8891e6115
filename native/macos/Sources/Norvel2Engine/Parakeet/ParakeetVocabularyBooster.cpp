/*
 * Corrects a transcript toward the user's vocabulary with a CTC keyword model. configure picks the
 * model folder, preload may start loading it, and rescore loads it if needed, builds a rescorer
 * for the current word list and rescores the text against the spotter's frames. One mutex
 * serialises these calls; release and any failed rescore drop the loaded model and the active
 * vocabulary.
 */
#include "Norvel2Engine/Parakeet/ParakeetVocabularyBooster.h"

#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"

#include <algorithm>
#include <future>

namespace norvel2 {
namespace {

// Fixed tuning for every vocabulary: the weight given to the CTC score, and the minimum score,
// similarity, combined confidence and term length a match must reach.
CustomVocabularyContext contextFor(std::vector<VocabularyTerm> terms) {
    CustomVocabularyContext context;
    context.terms = std::move(terms);
    context.alpha = 0.5;
    context.minimumCtcScore = -12.0;
    context.minimumSimilarity = 0.8;
    context.minimumCombinedConfidence = 0.54;
    context.minimumTermLength = 3;
    return context;
}

VocabularyRescorerConfig rescorerConfig() {
    VocabularyRescorerConfig config;
    config.adaptiveThresholds = true;
    config.referenceTokenCount = 3;
    config.spotterRescue = false;
    return config;
}

}  // namespace

ParakeetVocabularyBooster::ParakeetVocabularyBooster(std::shared_ptr<CtcModelLoader> loader,
                                                     RescorerFactory makeRescorer, ThreadMaker makeThread)
    : models_(std::move(loader)), makeRescorer_(std::move(makeRescorer)), ctc_(std::move(makeThread)) {
    if (!makeRescorer_) {
        makeRescorer_ = [](std::shared_ptr<const CtcKeywordSpotter> spotter, CustomVocabularyContext context,
                           VocabularyRescorerConfig config, std::filesystem::path folder) {
            return std::make_shared<const VocabularyRescorer>(std::move(spotter), std::move(context), config,
                                                              std::move(folder));
        };
    }
}

// Steps with the vocabulary size: up to 10 terms give 0.5, 11 to 100 give 0.55, and more give 0.6.
double ParakeetVocabularyBooster::similarityFloor(std::size_t termCount) {
    if (termCount <= 10) return 0.5;
    if (termCount <= 100) return 0.55;
    return 0.6;
}

void ParakeetVocabularyBooster::configure(const std::optional<std::string>& path) {
    std::lock_guard lock(mutex_);
    // Only an absolute path names a folder; an empty or relative one leaves the booster with none,
    // so preload and rescore then do nothing.
    if (path && !path->empty() && path->front() == '/') {
        directory_ = std::filesystem::path(*path);
    } else {
        directory_.reset();
    }
    // Any reconfiguration drops the loaded model and the active vocabulary, so the next use loads
    // from the new folder.
    releaseLocked();
}

void ParakeetVocabularyBooster::release() {
    std::lock_guard lock(mutex_);
    releaseLocked();
}

void ParakeetVocabularyBooster::releaseLocked() {
    active_.reset();
    ctc_.release();
}

void ParakeetVocabularyBooster::preload() {
    std::lock_guard lock(mutex_);
    if (!directory_) return;
    try {
        ctc_.start(loader(*directory_));
    } catch (...) {
        // Only a head start: the rescoring that needs the model loads it itself.
    }
}

PreloadedValue<ParakeetVocabularyBooster::CtcPair>::Loader ParakeetVocabularyBooster::loader(
    const std::filesystem::path& folder) const {
    return [models = models_, folder](std::stop_token stop) -> CtcPair {
        // Model set and tokenizer load side by side; when one fails the other is stopped and
        // awaited before the failure is passed on.
        std::stop_source tokenizerStop;
        // A stop of the whole load also stops the tokenizer, which has its own stop source so that
        // a failed model load can stop it alone.
        std::stop_callback forward(stop, [&tokenizerStop] { tokenizerStop.request_stop(); });
        auto tokenizer = std::async(std::launch::async, [&models, &folder, token = tokenizerStop.get_token()] {
            return models->loadTokenizer(folder, token);
        });
        std::shared_ptr<const CtcModelSet> set;
        try {
            set = models->loadModels(folder, CtcModelVariant::ctc110m, stop);
        } catch (...) {
            tokenizerStop.request_stop();
            // The tokenizer task captures models and folder by reference, so it must finish before
            // this lambda's frame is left.
            tokenizer.wait();
            throw;
        }
        auto loadedTokenizer = tokenizer.get();
        if (!set || !loadedTokenizer) throw std::runtime_error("vocabulary model incomplete");
        return CtcPair{std::move(set), std::move(loadedTokenizer)};
    };
}

std::optional<std::string> ParakeetVocabularyBooster::rescore(const std::string& text,
                                                              const std::vector<TokenTiming>& tokenTimings,
                                                              const std::vector<float>& samples,
                                                              const std::vector<std::string>& vocabulary,
                                                              std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // There is nothing to do without terms, without token timings to align, or without a folder;
    // nullopt tells the caller to keep the text.
    if (vocabulary.empty() || tokenTimings.empty() || !directory_) return std::nullopt;
    try {
        if (stop.stop_requested()) throw CancellationError();
        const CtcPair ctc = ctc_.get(loader(*directory_), stop);

        // Terms, spotter and rescorer are rebuilt only when the word list differs from the last
        // one, compared entry by entry in order; the same list reuses them.
        if (!active_ || active_->words != vocabulary) {
            std::vector<VocabularyTerm> terms;
            for (const auto& entry : vocabulary) {
                auto ids = ctc.second->encode(entry);
                // Entries the tokenizer turns into no ids are dropped; if every entry drops, there
                // is nothing to boost.
                if (!ids.empty()) terms.push_back(VocabularyTerm{entry, std::move(ids)});
            }
            if (terms.empty()) return std::nullopt;
            auto context = contextFor(std::move(terms));
            auto spotter = std::make_shared<const CtcKeywordSpotter>(ctc.first, ctc.first->vocabularySize());
            auto rescorer = makeRescorer_(spotter, context, rescorerConfig(), *directory_);
            if (!rescorer) throw std::runtime_error("vocabulary rescorer unavailable");
            active_ = ActiveVocabulary{vocabulary, std::move(context), std::move(spotter), std::move(rescorer)};
        }

        const CtcFrames spot = active_->spotter->spot(samples, active_->context, std::nullopt, stop);
        if (stop.stop_requested()) throw CancellationError();
        if (spot.logProbabilities.empty()) return std::nullopt;

        // Uses the stricter of the context's minimum and the floor for the vocabulary size.
        const double minimumSimilarity =
            std::max(active_->context.minimumSimilarity, similarityFloor(active_->context.terms.size()));
        const auto output = active_->rescorer->rescore(text, tokenTimings, spot, spot.frameDuration,
                                                       contextBiasingWeight, margin, minimumSimilarity);
        if (!output.modified) return std::nullopt;
        return output.text;
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // A load or model that fails because the transcription was cancelled is a cancellation.
        if (stop.stop_requested()) throw CancellationError();
        // Any other failure drops the model and the active vocabulary so the next rescore loads
        // afresh, and reports that nothing changed.
        releaseLocked();
        writeDiagnosticLine("VOCABULARY_BOOST_FAILED");
        return std::nullopt;
    }
}

}  // namespace norvel2
