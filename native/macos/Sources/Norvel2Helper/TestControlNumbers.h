#pragma once

// Numbers in the test desktop control's commands: only JSON integers within the range a
// field can take are accepted; anything else (a fraction, a value that would overflow once
// turned into a duration or a narrower type) throws std::invalid_argument naming the field,
// which the control answers as an error.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace norvel2 {

// The field `key` of `request`, which must be present.
int64_t controlInteger(const nlohmann::json& request, const std::string& key, int64_t minimum, int64_t maximum);
// The same, or none when the field is absent.
std::optional<int64_t> optionalControlInteger(const nlohmann::json& request, const std::string& key, int64_t minimum,
                                              int64_t maximum);
// A latency in milliseconds: 0 to one day.
std::chrono::milliseconds controlLatency(const nlohmann::json& request, const std::string& key);

}  // namespace norvel2
