#pragma once

#include "Norvel2Engine/EngineComponents.h"
#include "Norvel2Engine/Sibilo/WhisperSegment.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvel2 {

// Stateless text rules that turn the Whisper pipeline's raw output into our transcript.
namespace WhisperText {

// Most prompt tokens the decoder is given.
inline constexpr std::size_t maximumPromptTokens = 60;

// None for an absent or empty code and for "auto"; any other code unchanged.
std::optional<std::string> language(const std::optional<std::string>& code);

// The ordinary ids (below the first special id), in order, at most the first 60.
std::vector<std::int32_t> prompt(const std::vector<std::int32_t>& ids, std::int32_t specialTokensFrom);

// The prompt ids of a vocabulary: " " followed by the terms joined with ", ", tokenized, and
// its ordinary ids as prompt() keeps them. Only as much of the text is tokenized as those ids need.
std::vector<std::int32_t> vocabularyPrompt(const SibiloTokenizer& tokenizer,
                                           const std::vector<std::string>& vocabulary);

// Joins the texts with one space, removes bracketed word tags and "<|...|>" special
// tokens, folds white-space runs into one space and trims both ends.
std::string clean(const std::vector<std::string>& texts);

// Geometric mean probability of the ordinary tokens, clamped to 1; none without any.
std::optional<float> confidence(const std::vector<TokenLogProbabilities>& tokens, std::int32_t specialTokensFrom);

}  // namespace WhisperText

}  // namespace norvel2
