#pragma once

// Proper names (persons, organisations, places) in the texts of one dictation, found by the
// system's name tagger under a 0.2 s budget and a cancel token. Stateless; runs on the
// caller's background thread and polls the token before each text and each token.

#include <memory>
#include <string>
#include <vector>

#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/NameTagging/NameTagger.h"
#include "Norvel2System/Screen/ScreenContextCancellation.h"

namespace norvel2::ContextNames {

inline constexpr std::size_t maximumNames = 256;
inline constexpr std::size_t maximumNameUnits = 256;  // UTF-16 code units

// The distinct names, sorted by Unicode scalars; empty once the token is cancelled (the caller
// reads the token to tell that from "none found").
std::vector<std::string> extract(const std::vector<std::string>& texts, const ScreenContextCancellation& cancellation,
                                 const NameTagger& tagger, const Clock& clock);

}  // namespace norvel2::ContextNames
