/*
 * Splits text with ICU's root-locale word break iterator and reports each token with the tag
 * taught for it, or "other" when none was taught, advancing the desktop clock by the token latency
 * before each visit. The desktop mutex is held only to count the call and to read settings and
 * taught names. It is never held while ICU runs, while time elapses or while the visitor runs, so
 * a visitor may call `teach`.
 */
#include "Norvel2Platform/NameTagging/SimulatedNameTagger.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <vector>

namespace norvel2 {

void SimulatedNameTagger::teach(std::string token, NameTag tag) {
    std::lock_guard lock(desktop_.mutex());
    names_[std::move(token)] = tag;
}

void SimulatedNameTagger::setTokenLatency(std::chrono::nanoseconds latency) {
    std::lock_guard lock(desktop_.mutex());
    latency_ = latency;
}

int SimulatedNameTagger::taggerCount() const {
    std::lock_guard lock(desktop_.mutex());
    return taggers_;
}

void SimulatedNameTagger::enumerateNameTags(
    std::string_view text, const std::function<bool(std::string_view token, NameTag tag)>& visit) const {
    std::chrono::nanoseconds latency;
    {
        std::lock_guard lock(desktop_.mutex());
        // Counted before ICU is set up, so a call that then fails still counts.
        ++taggers_;
        // The latency is read once, so a `setTokenLatency` made during enumeration affects only
        // later calls.
        latency = latency_;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    // On failure no token is visited at all.
    if (U_FAILURE(status) || !words) {
        utext_close(utext);
        return;
    }
    words->setText(utext, status);
    // Offsets of a UTF-8 UText are byte offsets.
    std::vector<std::pair<int32_t, int32_t>> tokens;
    // Every boundary pair is collected first so the UText can close before any visitor runs; "Anna
    // lives" gives boundaries 0, 4, 5, 10 and the tokens "Anna", " ", "lives".
    for (int32_t start = words->first(), end = words->next(); end != icu::BreakIterator::DONE;
         start = end, end = words->next()) {
        tokens.emplace_back(start, end);
    }
    utext_close(utext);
    for (const auto& [start, end] : tokens) {
        const auto token = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        NameTag tag = NameTag::other;
        {
            std::lock_guard lock(desktop_.mutex());
            // `names_` compares with `std::less<>`, so a string_view can be looked up without
            // building a string.
            if (auto found = names_.find(token); found != names_.end()) tag = found->second;
        }
        desktop_.elapse(latency);
        // Stops as soon as the visitor declines; the later tokens take no clock time.
        if (!visit(token, tag)) return;
    }
}

}  // namespace norvel2
