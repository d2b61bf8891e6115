#pragma once

// Helpers shared by the literal and the compiled evaluation (not part of the interface).

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// The literal evaluation against a given set of definitions.
struct Literal {
    const nlohmann::json& definitions;

    bool matches(const nlohmann::json& value, const nlohmann::json& schema) const;
    bool matchesType(const nlohmann::json& value, const std::string& type, const nlohmann::json& schema) const;
    bool matchesObject(const nlohmann::json& value, const nlohmann::json& schema) const;
    static bool matchesString(const nlohmann::json& value, const nlohmann::json& schema);
    static bool matchesNumber(const nlohmann::json& value, const std::string& type);
};

// The compiled evaluation of any schema with the given definitions, compiled for this call
// (tests compare it with the literal one on schemas other than the stored one).
bool compiledMatches(const nlohmann::json& value, const nlohmann::json& schema, const nlohmann::json& definitions);

}  // namespace norvel2::ContractValidation::detail
