#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel2 {

// Longest text of the fast context, the page text and the screen text, in UTF-16 units.
inline constexpr std::size_t contextTextMaximumUnits = 8192;
// Longest application name of the fast context, in UTF-16 units.
inline constexpr std::size_t contextApplicationNameMaximumUnits = 256;

// The text cut to at most `maximum` UTF-16 code units, one fewer where the cut would end in
// a high surrogate. Ill-formed UTF-8 comes back as U+FFFD, so the result is always valid
// UTF-8 and may go into a frame as it is; a valid text within the bound comes back unchanged.
std::string boundedContextText(std::string_view text, std::size_t maximum);

// The length of a UTF-8 text in UTF-16 code units (ill-formed bytes count as U+FFFD).
std::size_t utf16Length(std::string_view text);

// The accessibility tree's title or description as a name: trimmed of white space and line
// breaks, bounded; none for fewer than two characters or only numeric characters.
std::optional<std::string> contextTreeName(std::string_view title);

// The names, sorted by Unicode scalar values and joined by line feeds, bounded; none when
// there are none. Duplicates are expected to be collapsed by the caller's set.
std::optional<std::string> joinedContextTreeNames(std::vector<std::string> names);

}  // namespace norvel2
