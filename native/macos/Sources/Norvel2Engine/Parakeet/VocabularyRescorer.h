#pragma once

#include "Norvel2Engine/Parakeet/CtcKeywordSpotter.h"
#include "Norvel2Engine/Parakeet/TransducerRecognizer.h"

namespace norvel2 {

struct VocabularyRescorerConfig {
    // Longer terms may score lower in total: the minimum CTC score grows with the token
    // count beyond `referenceTokenCount`.
    bool adaptiveThresholds = true;
    std::size_t referenceTokenCount = 3;
    // Terms of fewer tokens than the pivot get a smaller boost, so short words are not
    // forced into the transcript by the bonus alone.
    double shortTermBoostTaperPivot = 3.0;
    double shortTermBoostTaperExponent = 0.5;
    // Rescue of spotted terms that the transcript has no similar word for.
    bool spotterRescue = false;
    double rescueMinimumSimilarity = 0.9;
    double rescueMinimumTextSimilarity = 0.6;
};

struct VocabularyReplacement {
    std::string original;
    std::string replacement;
    double confidence = 0;
};

struct VocabularyRescoreOutput {
    std::string text;
    std::vector<VocabularyReplacement> replacements;
    bool modified = false;
};

// Replaces words of a transcript by vocabulary terms where the CTC evidence for the term,
// helped by the context-biasing weight, beats the best unconstrained path over the same
// frames, and the words are textually close to the term.
class VocabularyRescorer {
public:
    VocabularyRescorer(std::shared_ptr<const CtcKeywordSpotter> spotter, CustomVocabularyContext context,
                       VocabularyRescorerConfig config, std::filesystem::path modelFolder);
    virtual ~VocabularyRescorer() = default;

    virtual VocabularyRescoreOutput rescore(const std::string& text, const std::vector<TokenTiming>& tokenTimings,
                                            const CtcFrames& frames, double frameDuration, double contextBiasingWeight,
                                            double margin, double minimumSimilarity) const;

    const CustomVocabularyContext& context() const { return context_; }

    // Similarity of two texts, 0...1, on their lower-cased letters and digits.
    static double similarity(const std::string& a, const std::string& b);

private:
    std::shared_ptr<const CtcKeywordSpotter> spotter_;
    CustomVocabularyContext context_;
    VocabularyRescorerConfig config_;
    std::filesystem::path modelFolder_;
};

}  // namespace norvel2
