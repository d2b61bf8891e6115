#pragma once

#include <unicode/umachine.h>

#include <string_view>
#include <vector>

namespace norvel2 {

// The Unicode scalars of a UTF-8 text, in order; ill-formed bytes are skipped.
std::vector<UChar32> unicodeScalars(std::string_view text);

}  // namespace norvel2
