#pragma once

// Helpers shared by the literal and the compiled evaluation (not part of the interface).

#include <cstddef>
#include <string_view>

namespace norvel2::ContractValidation::detail {

// Length of "#/definitions/"; a reference drops this many characters unchecked.
inline constexpr std::size_t referencePrefixLength = 14;

// Strings that come from the JSON parser are well-formed UTF-8, where the number of
// bytes that are not continuation bytes is exactly the number of Unicode scalars.
inline std::size_t unicodeScalarCount(std::string_view text) noexcept {
    std::size_t count = 0;
    for (const char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return count;
}

}  // namespace norvel2::ContractValidation::detail
