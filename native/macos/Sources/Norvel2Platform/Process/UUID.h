#pragma once

#include <string>

namespace norvel2 {

// A fresh random UUID in its 36-character form with upper-case hexadecimal digits.
std::string makeUUIDString();

}  // namespace norvel2
