/*
 * Rewrites a transcript by swapping spans of words for custom vocabulary terms when CTC frame
 * evidence and spelling both support the term. rescore splits the text into whitespace-separated
 * words by byte offset and gives each word the time of its token group. For each term it tests
 * spans near the term's word count, inside a frame window widened by the margin, against a textual
 * floor, the term's CTC threshold, the biased greedy comparison and a combined-confidence floor.
 * The spans that pass are chosen by confidence without overlap and written back starting from the
 * end of the text.
 */
#include "Norvel2Engine/Parakeet/VocabularyRescorer.h"

#include "Norvel2Platform/Text/UnicodeScalars.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

namespace norvel2 {
namespace {

// Only letters and digits are kept, lower-cased, so case and punctuation never affect similarity:
// "Co-Op!" becomes "coop".
std::vector<UChar32> normalized(const std::string& text) {
    std::vector<UChar32> out;
    for (UChar32 c : unicodeScalars(text))
        if (u_isalnum(c)) out.push_back(u_tolower(c));
    return out;
}

// Levenshtein distance kept in one rolling row; diagonal holds the previous row's row[j-1] before
// that cell is overwritten. Example: "cat" against "cut" gives 1, and anything against an empty b
// gives a.size().
std::size_t editDistance(const std::vector<UChar32>& a, const std::vector<UChar32>& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

bool isSpace(UChar32 c) { return u_isUWhiteSpace(c); }

struct Word {
    std::size_t begin = 0;  // byte offsets into the text
    std::size_t end = 0;
    double startTime = 0;
    double endTime = 0;
};

// Words are maximal runs of non-space scalars, kept as byte offsets so they can be cut from and
// replaced in the UTF-8 text; ill-formed bytes decode to a negative value and count as part of a
// word. Example: "hi  there" gives [0,2) and [4,9).
std::vector<Word> splitWords(const std::string& text) {
    std::vector<Word> words;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    bool inWord = false;
    while (i < length) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        const bool space = c >= 0 && isSpace(c);
        if (!space && !inWord) {
            words.push_back(Word{static_cast<std::size_t>(at), 0, 0, 0});
            inWord = true;
        } else if (space && inWord) {
            words.back().end = static_cast<std::size_t>(at);
            inWord = false;
        }
    }
    if (inWord) words.back().end = text.size();
    return words;
}

// Token timings grouped into words: a token that starts with the word marker (or a space)
// begins a new word.
std::vector<std::pair<double, double>> wordTimes(const std::vector<TokenTiming>& timings) {
    std::vector<std::pair<double, double>> times;
    for (const auto& token : timings) {
        const bool starts = token.token.rfind("\xE2\x96\x81", 0) == 0 || token.token.rfind(' ', 0) == 0;
        // The first token opens a word even without the marker; a word starts at its first token's
        // start and ends at the latest end among its tokens.
        if (times.empty() || starts) {
            times.emplace_back(token.startTime, token.endTime);
        } else {
            times.back().second = std::max(times.back().second, token.endTime);
        }
    }
    return times;
}

std::size_t wordCount(const std::string& text) { return splitWords(text).size(); }

// Punctuation that clings to the start or end of a word and stays when the word is replaced.
std::pair<std::string, std::string> clingingPunctuation(const std::string& word) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(word.data());
    const int32_t length = static_cast<int32_t>(word.size());
    // front skips leading scalars that are not letters or digits, and back skips trailing ones
    // without passing front, so a word with no letter or digit is all lead and has no trail.
    // Example: "(Hello)," gives "(" and "),".
    int32_t front = 0;
    while (front < length) {
        int32_t next = front;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c >= 0 && u_isalnum(c)) break;
        front = next;
    }
    int32_t back = length;
    while (back > front) {
        int32_t previous = back;
        UChar32 c;
        U8_PREV(bytes, 0, previous, c);
        if (c >= 0 && u_isalnum(c)) break;
        back = previous;
    }
    return {word.substr(0, static_cast<std::size_t>(front)), word.substr(static_cast<std::size_t>(back))};
}

// term points into context_.terms, so a candidate must not outlive its rescorer.
struct Candidate {
    std::size_t first = 0;  // word index
    std::size_t count = 0;
    const VocabularyTerm* term = nullptr;
    double confidence = 0;
};

}  // namespace

VocabularyRescorer::VocabularyRescorer(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                       CustomVocabularyContext context, VocabularyRescorerConfig config,
                                       std::filesystem::path modelFolder)
    : spotter_(std::move(spotter)),
      context_(std::move(context)),
      config_(config),
      modelFolder_(std::move(modelFolder)) {}

// Two texts without letters or digits score 0. Example: "Norvel" and "norvell" normalize to 6 and
// 7 scalars at distance 1, giving 1 - 1/7 ≈ 0.857.
double VocabularyRescorer::similarity(const std::string& a, const std::string& b) {
    const auto x = normalized(a);
    const auto y = normalized(b);
    const std::size_t longest = std::max(x.size(), y.size());
    if (longest == 0) return 0;
    return 1.0 - double(editDistance(x, y)) / double(longest);
}

VocabularyRescoreOutput VocabularyRescorer::rescore(const std::string& text,
                                                    const std::vector<TokenTiming>& tokenTimings,
                                                    const CtcFrames& frames, double frameDuration,
                                                    double contextBiasingWeight, double margin,
                                                    double minimumSimilarity) const {
    VocabularyRescoreOutput output{text, {}, false};
    auto words = splitWords(text);
    const auto times = wordTimes(tokenTimings);
    const std::size_t frameCount = frames.logProbabilities.size();
    // Without a word-for-word timing, no word can be placed in the recording.
    if (words.empty() || times.size() != words.size() || frameCount == 0 || !(frameDuration > 0)) return output;
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i].startTime = times[i].first;
        words[i].endTime = times[i].second;
    }
    const auto wordText = [&](std::size_t first, std::size_t count) {
        return text.substr(words[first].begin, words[first + count - 1].end - words[first].begin);
    };
    // Zero, negative or NaN seconds give frame 0, and times past the end clamp to the last frame.
    // Example: 1.0 s with 0.08 s frames truncates 12.5 to frame 12.
    const auto frameAt = [&](double seconds) -> std::size_t {
        if (!(seconds > 0)) return 0;
        return std::min(frameCount - 1, static_cast<std::size_t>(seconds / frameDuration));
    };

    std::vector<Candidate> candidates;
    for (const auto& term : context_.terms) {
        const auto termLetters = normalized(term.text);
        if (termLetters.size() < context_.minimumTermLength || term.ctcTokenIDs.empty()) continue;
        const std::size_t termWords = std::max<std::size_t>(1, wordCount(term.text));
        const double tokens = double(term.ctcTokenIDs.size());
        double threshold = context_.minimumCtcScore;
        // The floor scales by tokens / referenceTokenCount once that ratio exceeds 1: with a
        // reference of 3, a 6-token term's threshold doubles and a 2-token term's stays as it is.
        if (config_.adaptiveThresholds && config_.referenceTokenCount > 0)
            threshold *= std::max(1.0, tokens / double(config_.referenceTokenCount));
        // With the default pivot 3 and exponent 0.5, a 2-token term gets sqrt(2/3) ≈ 0.82 of the
        // full bias.
        const double taper =
            tokens < config_.shortTermBoostTaperPivot
                ? std::pow(tokens / config_.shortTermBoostTaperPivot, config_.shortTermBoostTaperExponent)
                : 1.0;
        // Span sizes run from one word fewer to one word more than the term, never zero: a 1-word
        // term tries 1 and 2 words, a 3-word term tries 2 to 4.
        for (std::size_t count = termWords > 1 ? termWords - 1 : 1; count <= termWords + 1; ++count) {
            for (std::size_t first = 0; first + count <= words.size(); ++first) {
                const std::string original = wordText(first, count);
                const auto [lead, trail] = clingingPunctuation(original);
                if (original == lead + term.text + trail) continue;  // already the term
                const double textual = similarity(original, term.text);
                if (textual < minimumSimilarity) continue;
                const std::size_t from = frameAt(words[first].startTime - margin);
                const std::size_t to = frameAt(words[first + count - 1].endTime + margin);
                const auto match =
                    CtcKeywordSpotter::bestMatch(frames, term.ctcTokenIDs, spotter_->blankTokenID(), from, to);
                if (!match || match->score < threshold) continue;
                const double greedy = CtcKeywordSpotter::greedyScore(frames, match->startFrame, match->endFrame);
                // The term may trail the greedy path by weight × taper × tokens: with weight 4.5,
                // taper 1 and 3 tokens, by up to 13.5.
                if (match->score + contextBiasingWeight * taper * tokens < greedy) continue;
                const double acoustic = std::exp(match->score / double(match->endFrame - match->startFrame + 1));
                // Example: alpha 0.5, acoustic 0.8 and textual 0.9 combine to 0.85.
                const double combined = context_.alpha * acoustic + (1.0 - context_.alpha) * textual;
                if (combined < context_.minimumCombinedConfidence) continue;
                candidates.push_back(Candidate{first, count, &term, combined});
            }
        }
    }

    // Strongest evidence first; a word takes part in at most one replacement.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.confidence > b.confidence; });
    // The stable sort and this first-come claim let the stronger of two overlapping spans win. On
    // equal confidence, the earlier term wins, then the smaller span, then the earlier position.
    std::vector<bool> taken(words.size(), false);
    std::vector<Candidate> chosen;
    for (const auto& candidate : candidates) {
        bool free = true;
        for (std::size_t i = candidate.first; i < candidate.first + candidate.count; ++i) free = free && !taken[i];
        if (!free) continue;
        for (std::size_t i = candidate.first; i < candidate.first + candidate.count; ++i) taken[i] = true;
        chosen.push_back(candidate);
    }
    // Replacing from the last span backwards keeps the byte offsets of the spans still to be
    // replaced valid.
    std::sort(chosen.begin(), chosen.end(), [](const Candidate& a, const Candidate& b) { return a.first > b.first; });
    std::string result = text;
    for (const auto& candidate : chosen) {
        const std::string original = wordText(candidate.first, candidate.count);
        const auto [lead, trail] = clingingPunctuation(original);
        const std::size_t begin = words[candidate.first].begin;
        const std::size_t end = words[candidate.first + candidate.count - 1].end;
        result.replace(begin, end - begin, lead + candidate.term->text + trail);
        // Inserting at the front undoes the backward order, so replacements are listed in text
        // order.
        output.replacements.insert(output.replacements.begin(),
                                   VocabularyReplacement{original, candidate.term->text, candidate.confidence});
    }
    output.modified = !chosen.empty() && result != text;
    output.text = std::move(result);
    return output;
}

}  // namespace norvel2
