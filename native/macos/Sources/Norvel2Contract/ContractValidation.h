#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Norvel2Contract/ContractError.h"

namespace norvel2::ContractValidation {

// The largest accepted frame in bytes (line feed not counted).
inline constexpr std::size_t maximumFrameBytes = 1048576;

// Throws ContractError code 2 ("frame exceeds <maximumFrameBytes> bytes") when a frame of
// `length` bytes is over the limit; every size check reports it in these words.
void checkFrameSize(std::size_t length);

// Accepts a complete frame (without line feed) or throws: ContractError code 2 when it is
// larger than maximumFrameBytes (checked before parsing), nlohmann::json::parse_error
// unchanged when it is not JSON, ContractError code 1 when it matches no alternative.
void validate(std::string_view data);

// The schema check of an already parsed value (compiled evaluation); throws
// ContractError code 1 when it matches no alternative.
void validateValue(const nlohmann::json& value);

// The same check without throwing: true when the value matches exactly one alternative.
bool conforms(const nlohmann::json& value);

// validate() with the literal evaluation in place of the compiled one (reference and
// benchmarks).
void validateLiteral(std::string_view data);

// The "definitions" member of the stored schema (an empty object when missing).
const nlohmann::json& definitions();

// The literal, keyword-by-keyword evaluation; the reference for the compiled one.
bool matches(const nlohmann::json& value, const nlohmann::json& schema);
bool matchesType(const nlohmann::json& value, const std::string& type, const nlohmann::json& schema);
bool matchesObject(const nlohmann::json& value, const nlohmann::json& schema);
bool matchesString(const nlohmann::json& value, const nlohmann::json& schema);
bool matchesNumber(const nlohmann::json& value, const std::string& type, const nlohmann::json& schema);

}  // namespace norvel2::ContractValidation
