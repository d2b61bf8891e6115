#pragma once

#include <string>

namespace norvel2::simulated {

// UTF-8 to UTF-16 and back for the simulated fields, which count in UTF-16 units as the
// platform's text ranges do. Ill-formed input becomes U+FFFD; nothing throws.
std::u16string utf16(const std::string& utf8);
std::string utf8(const std::u16string& utf16);

}  // namespace norvel2::simulated
