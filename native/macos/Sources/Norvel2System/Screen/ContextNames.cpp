/*
 * Gathers the tokens that the tagger marks as person, organisation or place names. Each token is
 * trimmed of spaces and tabs and kept only if it spans at least two grapheme clusters and at most
 * 256 UTF-16 units. An ordered set removes duplicates and gives the sorted result. Collection
 * stops at 256 names.
 */
#include "Norvel2System/Screen/ContextNames.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <chrono>
#include <set>

#include "Norvel2Platform/Text/CharacterBreaks.h"
#include "Norvel2Platform/Text/UTF16.h"

namespace norvel2::ContextNames {

namespace {

constexpr std::chrono::milliseconds budget{200};

std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// At least two grapheme clusters and at most 256 UTF-16 units.
bool acceptableLength(std::string_view name) {
    const icu::UnicodeString unicode = toUTF16(name);
    // Overlong names are rejected before the break iterator runs.
    if (unicode.length() > static_cast<int32_t>(maximumNameUnits)) return false;
    icu::BreakIterator* characters = characterBreaks(unicode);
    if (!characters) return false;
    int clusters = 0;
    // Counting stops at two clusters, so long names cost no more than short ones. "ab" counts 2,
    // while an e followed by a combining accent is one cluster and is rejected.
    for (characters->first(); characters->next() != icu::BreakIterator::DONE && clusters < 2;) ++clusters;
    return clusters >= 2;
}

bool isName(NameTag tag) {
    return tag == NameTag::personalName || tag == NameTag::organizationName || tag == NameTag::placeName;
}

}  // namespace

std::vector<std::string> extract(const std::vector<std::string>& texts, const ScreenContextCancellation& cancellation,
                                 const NameTagger& tagger, const Clock& clock) {
    const uint64_t deadline = deadlineAfter(clock, budget);
    // Byte order of UTF-8 is Unicode scalar order.
    std::set<std::string, std::less<>> names;
    for (const auto& text : texts) {
        if (cancellation.isCancelled()) break;
        if (clock.uptimeNanoseconds() >= deadline) break;
        tagger.enumerateNameTags(text, [&](std::string_view token, NameTag tag) {
            if (cancellation.isCancelled()) return false;
            // At 256 names the callback returns false, which ends this text. Each later text then
            // ends at its first token.
            if (clock.uptimeNanoseconds() >= deadline || names.size() > maximumNames - 1) return false;
            // Returning true lets the tagger go on to the next token.
            if (!isName(tag)) return true;
            const auto name = trimSpacesAndTabs(token);
            if (acceptableLength(name) && !names.contains(name)) names.emplace(name);
            return true;
        });
    }
    // A cancel that arrives even after the last text discards everything found.
    if (cancellation.isCancelled()) return {};
    return {names.begin(), names.end()};
}

}  // namespace norvel2::ContextNames
