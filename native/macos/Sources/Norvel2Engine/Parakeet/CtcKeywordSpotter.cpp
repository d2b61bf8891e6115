/*
 * Runs the CTC acoustic model over a recording and finds where a token sequence fits best among
 * its per-frame log-probabilities. spot gets the frames from the model set. Given a minimum score,
 * it empties them when no context term reaches that score anywhere in the recording. bestMatch is
 * a maximising CTC forward pass that may begin on the first token at any frame and carries each
 * state's start frame with its score. greedyScore sums each frame's best entry as an unconstrained
 * baseline. Both are static and read only the frames passed to them.
 */
#include "Norvel2Engine/Parakeet/CtcKeywordSpotter.h"

#include "Norvel2Engine/Cancellation.h"

#include <algorithm>
#include <limits>

namespace norvel2 {
namespace {

// Marks unreachable states and tokens outside a frame's row.
constexpr double negativeInfinity = -std::numeric_limits<double>::infinity();

double logProbability(const CtcFrames& frames, std::size_t frame, std::int32_t token) {
    const auto& row = frames.logProbabilities[frame];
    // An out-of-range id, including a negative blank id, scores negativeInfinity instead of
    // reading outside the row.
    if (token < 0 || static_cast<std::size_t>(token) >= row.size()) return negativeInfinity;
    return row[static_cast<std::size_t>(token)];
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(std::shared_ptr<const CtcModelSet> models, std::int32_t blankTokenID)
    : models_(std::move(models)), blank_(blankTokenID) {}

CtcFrames CtcKeywordSpotter::spot(const std::vector<float>& samples, const CustomVocabularyContext& context,
                                  std::optional<double> minimumScore, std::stop_token stop) const {
    CtcFrames frames = models_->logProbabilities(samples, stop);
    // The model call may stop on its own; this check turns a stopped run into CancellationError
    // whatever frames came back.
    if (stop.stop_requested()) throw CancellationError();
    // With no minimum score, or with no frames, the frames are returned unchanged.
    if (minimumScore && !frames.logProbabilities.empty()) {
        // With a minimum score, a recording in which no term reaches it offers nothing to rescore.
        const std::size_t last = frames.logProbabilities.size() - 1;
        const bool anyTerm = std::any_of(context.terms.begin(), context.terms.end(), [&](const VocabularyTerm& term) {
            // Each term is searched over the whole recording, frames 0 to last. any_of stops at
            // the first term that qualifies.
            const auto match = bestMatch(frames, term.ctcTokenIDs, blank_, 0, last);
            return match && match->score >= *minimumScore;
        });
        if (!anyTerm) frames.logProbabilities.clear();
    }
    return frames;
}

std::optional<KeywordMatch> CtcKeywordSpotter::bestMatch(const CtcFrames& frames,
                                                         const std::vector<std::int32_t>& tokens,
                                                         std::int32_t blankTokenID, std::size_t fromFrame,
                                                         std::size_t toFrame) {
    const std::size_t frameCount = frames.logProbabilities.size();
    // No tokens, no frames, an inverted range or a start past the end gives no match. An end past
    // the last frame is clamped.
    if (tokens.empty() || frameCount == 0 || fromFrame > toFrame || fromFrame >= frameCount) return std::nullopt;
    toFrame = std::min(toFrame, frameCount - 1);

    // Extended label sequence: blank, y1, blank, y2, ..., yL, blank. A match starts on y1 and
    // ends on yL, so blanks around the keyword belong to the neighbouring words.
    const std::size_t states = 2 * tokens.size() + 1;
    // Even states are blanks and odd state s holds token (s-1)/2. Example: tokens {7, 9} give the
    // states blank, 7, blank, 9, blank, so states is 5 and lastTokenState is 3.
    const auto label = [&](std::size_t s) { return s % 2 == 0 ? blankTokenID : tokens[(s - 1) / 2]; };
    // A match ends on the last token's state, never on the trailing blank.
    const std::size_t lastTokenState = states - 2;

    std::vector<double> score(states, negativeInfinity), next(states);
    std::vector<std::size_t> start(states, 0), nextStart(states);
    std::optional<KeywordMatch> best;

    // Each frame moves every state forward from itself, from its predecessor, or from two states
    // back.
    for (std::size_t t = fromFrame; t <= toFrame; ++t) {
        for (std::size_t s = 0; s < states; ++s) {
            double previous = score[s];
            std::size_t from = start[s];
            if (s >= 1 && score[s - 1] > previous) {
                previous = score[s - 1];
                from = start[s - 1];
            }
            // Skipping a blank is allowed only into a token state whose token differs from the one
            // two states back. CTC merges repeated tokens unless a blank separates them.
            if (s >= 3 && s % 2 == 1 && label(s) != label(s - 2) && score[s - 2] > previous) {
                previous = score[s - 2];
                from = start[s - 2];
            }
            // State 0 only carries over from itself and starts at negativeInfinity, so every path
            // enters here. Log-probabilities are at most zero, so a carried path below zero is
            // replaced by a new start at frame t.
            if (s == 1 && 0.0 > previous) {  // a fresh start on the first token at this frame
                previous = 0.0;
                from = t;
            }
            // An unreachable state stays negativeInfinity rather than gaining a finite score.
            next[s] = previous == negativeInfinity ? negativeInfinity : previous + logProbability(frames, t, label(s));
            nextStart[s] = from;
        }
        // Every entry of next and nextStart is rewritten each frame, so swapping leaves nothing
        // stale behind.
        score.swap(next);
        start.swap(nextStart);
        // Checked after every frame, so a match may end at any frame in range. On a tie, the
        // earlier end frame is kept.
        if (score[lastTokenState] > negativeInfinity && (!best || score[lastTokenState] > best->score))
            best = KeywordMatch{score[lastTokenState], start[lastTokenState], t};
    }
    return best;
}

// Adds the largest entry of each frame, blank included, over the range clipped to the frames
// present. Empty rows add nothing, and an inverted range gives 0.
double CtcKeywordSpotter::greedyScore(const CtcFrames& frames, std::size_t fromFrame, std::size_t toFrame) {
    double total = 0;
    for (std::size_t t = fromFrame; t <= toFrame && t < frames.logProbabilities.size(); ++t) {
        const auto& row = frames.logProbabilities[t];
        if (!row.empty()) total += *std::max_element(row.begin(), row.end());
    }
    return total;
}

}  // namespace norvel2
