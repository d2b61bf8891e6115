/*
 * Works out which script a transcript should be written in from a language identifier, and checks
 * a transcript's letters against that script. target turns the request's language, or the first
 * preferred one, into a target by way of ICU's likely script for it. needsFilter and the letter
 * tests look only at alphabetic scalars, so digits, spaces and punctuation never count either way.
 */
#include "Norvel2Engine/Parakeet/ParakeetScript.h"

#include "Norvel2Platform/Text/UnicodeScalars.h"

#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/utf8.h>

namespace norvel2::ParakeetScript {
namespace {

// Unicode scalars with the Alphabetic property, in order; ill-formed bytes are skipped.
std::vector<UChar32> letters(const std::string& text) {
    std::vector<UChar32> out;
    for (UChar32 c : unicodeScalars(text)) {
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) out.push_back(c);
    }
    return out;
}

bool isLatin(UChar32 c) {
    // Latin here is Basic Latin from 'A' through Latin Extended-B, the combining diacritics and
    // Latin Extended Additional; non-letters in these ranges never reach this test.
    return (c >= 0x41 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) || (c >= 0x1E00 && c <= 0x1EFF);
}

bool isCyrillic(UChar32 c) { return c >= 0x400 && c <= 0x4FF; }

}  // namespace

std::string scriptOf(const std::string& languageIdentifier) {
    UErrorCode status = U_ZERO_ERROR;
    char localeID[ULOC_FULLNAME_CAPACITY] = {};
    int32_t parsed = 0;
    uloc_forLanguageTag(languageIdentifier.c_str(), localeID, sizeof localeID, &parsed, &status);
    // An identifier ICU cannot parse yields an empty script, and so no target.
    if (U_FAILURE(status) || localeID[0] == '\0') return {};
    char maximized[ULOC_FULLNAME_CAPACITY] = {};
    // A bare language gets its likely script filled in, so "sr" resolves to Cyrillic and "hr" to
    // Latin.
    uloc_addLikelySubtags(localeID, maximized, sizeof maximized, &status);
    if (U_FAILURE(status)) return {};
    char script[ULOC_SCRIPT_CAPACITY] = {};
    uloc_getScript(maximized, script, sizeof script, &status);
    if (U_FAILURE(status)) return {};
    return script;
}

std::optional<Target> target(const std::optional<std::string>& language,
                             const std::vector<std::string>& preferredLanguages) {
    std::string identifier;
    bool explicitChoice = false;
    if (!language || language->empty() || *language == "auto") {
        if (preferredLanguages.empty()) return std::nullopt;
        identifier = preferredLanguages.front();
    } else {
        identifier = *language;
        explicitChoice = true;
    }
    const std::string script = scriptOf(identifier);
    if (script == "Latn") return Target::latin;
    // Other scripts give no target, and so does Cyrillic when it only comes from a preferred
    // language.
    if (script == "Cyrl" && explicitChoice) return Target::cyrillic;
    return std::nullopt;
}

bool needsFilter(const std::string& text, Target script) {
    const auto found = letters(text);
    if (script == Target::latin) {
        for (UChar32 c : found)
            if (!isLatin(c)) return true;
        return false;
    }
    // For Cyrillic, a text with no letters or with any Cyrillic letter is left alone: "Привет" and
    // "42" need no filter, "hello" does.
    if (found.empty()) return false;
    for (UChar32 c : found)
        if (isCyrillic(c)) return false;
    return true;
}

bool hasLetter(const std::string& text) { return !letters(text).empty(); }

bool allLettersLatin(const std::string& text) {
    for (UChar32 c : letters(text))
        if (!isLatin(c)) return false;
    return true;
}

bool hasCyrillicLetter(const std::string& text) {
    for (UChar32 c : letters(text))
        if (isCyrillic(c)) return true;
    return false;
}

}  // namespace norvel2::ParakeetScript
