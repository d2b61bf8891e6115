#pragma once

#include "Norvel2Engine/Parakeet/CtcModel.h"

#include <optional>

namespace norvel2 {

// One vocabulary term: its text and its CTC token ids.
struct VocabularyTerm {
    std::string text;
    std::vector<std::int32_t> ctcTokenIDs;
};

// The custom-vocabulary context the spotter and rescorer work with.
struct CustomVocabularyContext {
    std::vector<VocabularyTerm> terms;
    double alpha = 0.5;                       // weight of acoustic against textual evidence
    double minimumCtcScore = -12.0;           // acoustic score a term must reach
    double minimumSimilarity = 0.8;           // textual similarity a replacement must reach
    double minimumCombinedConfidence = 0.54;  // alpha-weighted acoustic and textual evidence
    std::size_t minimumTermLength = 3;        // terms shorter than this (in letters) are never placed
};

// Best placement of a token sequence in a range of frames.
struct KeywordMatch {
    double score = 0;  // log-probability of the best CTC path for the tokens
    std::size_t startFrame = 0;
    std::size_t endFrame = 0;  // inclusive
};

// Spots vocabulary terms in a recording by dynamic programming over the CTC model's
// per-frame log-probabilities.
class CtcKeywordSpotter {
public:
    CtcKeywordSpotter(std::shared_ptr<const CtcModelSet> models, std::int32_t blankTokenID);

    std::int32_t blankTokenID() const { return blank_; }

    // The frames of the recording. With a minimum score, the context's terms that reach it
    // nowhere are reported in `unmatched` (kept for callers that filter by score).
    CtcFrames spot(const std::vector<float>& samples, const CustomVocabularyContext& context,
                   std::optional<double> minimumScore, std::stop_token stop) const;

    // Best path of `tokens` (blanks allowed between and around them) that starts and ends
    // within [fromFrame, toFrame]; none when the tokens do not fit or are empty.
    static std::optional<KeywordMatch> bestMatch(const CtcFrames& frames, const std::vector<std::int32_t>& tokens,
                                                 std::int32_t blankTokenID, std::size_t fromFrame, std::size_t toFrame);

    // Log-probability of the unconstrained best path over [fromFrame, toFrame].
    static double greedyScore(const CtcFrames& frames, std::size_t fromFrame, std::size_t toFrame);

private:
    std::shared_ptr<const CtcModelSet> models_;
    std::int32_t blank_;
};

}  // namespace norvel2
