#pragma once

// Compact JSON text for outgoing frames: the same text as nlohmann::json::dump() (no white
// space, non-ASCII characters unescaped), written in runs instead of byte by byte, which
// matters for frames that carry hundreds of kilobytes of base64.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace norvel2 {

// Throws EncodingError for a string that is not well-formed UTF-8 and for values that have no
// JSON text (binary, discarded). A non-finite number is written as null, as dump() does; the
// schema check refuses it.
std::string compactJSONText(const nlohmann::json& value, std::size_t capacityHint = 0);

// The length of compactJSONText(value), without building the text; throws as it does.
std::size_t compactJSONLength(const nlohmann::json& value);

}  // namespace norvel2
