#pragma once

#include <string_view>

namespace norvel2 {

// Text length over its zlib-compressed length: repetitive (looping) output compresses well
// and so scores high. 0 for an empty text.
float textCompressionRatio(std::string_view text);

}  // namespace norvel2
