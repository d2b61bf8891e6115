#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace norvel2::ContractSchema {

// The stored contract schema: one line of compact ASCII JSON, generated at build time
// from the readable catalogue in schema/ContractCatalogue.json.
std::string_view text();

// The stored text parsed once, on first use (thread-safe); lives for the process.
const nlohmann::json& value();

}  // namespace norvel2::ContractSchema
