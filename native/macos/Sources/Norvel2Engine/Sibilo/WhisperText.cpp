#include "Norvel2Engine/Sibilo/WhisperText.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Norvel2Platform/Text/UTF16.h"

namespace norvel2::WhisperText {

namespace {

icu::UnicodeString replaceAll(const icu::UnicodeString& text, const char* pattern, const char* replacement) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(new icu::RegexMatcher(toUTF16(pattern), text, 0, status));
    if (U_FAILURE(status)) throw std::runtime_error("text pattern failed to compile");
    icu::UnicodeString result = matcher->replaceAll(toUTF16(replacement), status);
    if (U_FAILURE(status)) throw std::runtime_error("text pattern failed to apply");
    return result;
}

bool isWhiteSpaceOrNewline(UChar32 c) {
    // Unicode white space covers the separators as well as line feed, carriage return and NEL.
    return u_isUWhiteSpace(c) != 0;
}

}  // namespace

std::optional<std::string> language(const std::optional<std::string>& code) {
    if (!code || code->empty() || *code == "auto") return std::nullopt;
    return code;
}

std::vector<std::int32_t> prompt(const std::vector<std::int32_t>& ids, std::int32_t specialTokensFrom) {
    std::vector<std::int32_t> kept;
    for (std::int32_t id : ids) {
        if (kept.size() == maximumPromptTokens) break;
        if (id < specialTokensFrom) kept.push_back(id);
    }
    return kept;
}

std::vector<std::int32_t> vocabularyPrompt(const SibiloTokenizer& tokenizer,
                                           const std::vector<std::string>& vocabulary) {
    std::string text = " ";
    for (std::size_t i = 0; i < vocabulary.size(); ++i) {
        if (i > 0) text += ", ";
        text += vocabulary[i];
    }
    const std::int32_t firstSpecial = tokenizer.firstSpecialTokenId();
    // Only the first ids are used, but tokenizing a long vocabulary whole takes far longer than
    // the decode and no cancel reaches it. The tokenizer's word split ends a word at a comma
    // followed by a space, so the text up to such a comma tokenizes exactly as the start of
    // the whole text: growing prefixes are tried until one gives enough ids. A vocabulary
    // shorter than the first prefix is tokenized whole, once.
    constexpr std::size_t firstPrefixBytes = 4096;
    std::vector<std::int32_t> ids;
    for (std::size_t length = firstPrefixBytes;; length *= 2) {
        std::size_t cut = std::min(length, text.size());
        while (cut < text.size() && !(text[cut - 1] == ',' && text[cut] == ' ')) ++cut;
        ids = prompt(tokenizer.encode(cut < text.size() ? text.substr(0, cut) : text), firstSpecial);
        if (cut >= text.size() || ids.size() == maximumPromptTokens) break;
        length = std::max(length, cut);
    }
    return ids;
}

std::string clean(const std::vector<std::string>& texts) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) joined.push_back(' ');
        joined += texts[i];
    }
    icu::UnicodeString text = toUTF16(joined);
    text = replaceAll(text, "\\[\\w+\\]|<\\|[^|]*\\|>", "");
    text = replaceAll(text, "\\s{2,}", " ");

    int32_t start = 0;
    int32_t end = text.length();
    while (start < end) {
        UChar32 c = text.char32At(start);
        if (!isWhiteSpaceOrNewline(c)) break;
        start += U16_LENGTH(c);
    }
    while (end > start) {
        UChar32 c = text.char32At(end - 1);
        if (!isWhiteSpaceOrNewline(c)) break;
        end -= U16_LENGTH(c);
    }
    std::string result;
    text.tempSubStringBetween(start, end).toUTF8String(result);
    return result;
}

std::optional<float> confidence(const std::vector<TokenLogProbabilities>& tokens, std::int32_t specialTokensFrom) {
    float sum = 0;
    std::size_t count = 0;
    for (const auto& token : tokens) {
        if (token.empty()) continue;
        const auto& [id, logProbability] = *token.begin();
        if (id < specialTokensFrom) {
            sum += logProbability;
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    const float mean = sum / static_cast<float>(count);
    return std::min(std::exp(mean), 1.0f);
}

}  // namespace norvel2::WhisperText
