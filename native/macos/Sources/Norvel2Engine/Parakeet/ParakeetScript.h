#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvel2::ParakeetScript {

// The writing system a transcript is expected in. No target is an absent value.
enum class Target { latin, cyrillic };

// Script subtag ("Latn", "Cyrl", "Hans", ...) of a language identifier, with likely
// subtags filled in; empty when the identifier names no known script.
std::string scriptOf(const std::string& languageIdentifier);

// Target for the request's language, falling back to the user's first preferred
// language. Cyrillic is chosen only for an explicit language.
std::optional<Target> target(const std::optional<std::string>& language,
                             const std::vector<std::string>& preferredLanguages);

// Whether the text's letters leave the target's script, so a hinted second decode is worth it.
bool needsFilter(const std::string& text, Target script);

// Decodes once without a hint; when the text is in the wrong script, decodes again with
// the target as hint and keeps whichever result fits the target better.
template <typename R>
R recognize(std::optional<Target> target, const std::function<std::string(const R&)>& text,
            const std::function<R(std::optional<Target>)>& decode);

// Whether the text contains at least one alphabetic scalar.
bool hasLetter(const std::string& text);
// Whether every alphabetic scalar of the text lies in the Latin ranges.
bool allLettersLatin(const std::string& text);
// Whether some alphabetic scalar of the text is Cyrillic (U+0400-U+04FF).
bool hasCyrillicLetter(const std::string& text);

template <typename R>
R recognize(std::optional<Target> target, const std::function<std::string(const R&)>& text,
            const std::function<R(std::optional<Target>)>& decode) {
    R first = decode(std::nullopt);
    if (!target || !needsFilter(text(first), *target)) return first;
    R second = decode(target);
    const std::string secondText = text(second);
    if (secondText.find("<unk>") != std::string::npos || !hasLetter(secondText)) return first;
    if (*target == Target::latin) return allLettersLatin(secondText) ? second : first;
    return hasCyrillicLetter(secondText) ? second : first;
}

}  // namespace norvel2::ParakeetScript
