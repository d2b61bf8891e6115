#pragma once

#include <string>
#include <string_view>

namespace norvel2 {

// Text from other applications is made well-formed UTF-8 before it reaches a frame: every
// ill-formed part (stray or truncated sequence, overlong form, surrogate, above U+10FFFF)
// becomes U+FFFD, one per maximal ill-formed subpart as browsers and ICU count them.
// Well-formed input comes back unchanged.
std::string repairUTF8(std::string_view bytes);

}  // namespace norvel2
