/*
 * Reads range-checked integer fields out of control requests. optionalControlInteger does all the
 * checking, controlInteger adds the "missing" error, and controlLatency fixes the range to 0
 * through one day. Every refusal is a std::invalid_argument naming the field.
 */
#include "Norvel2Helper/TestControlNumbers.h"

#include <stdexcept>

namespace norvel2 {

namespace {
// 24 × 60 × 60 × 1000 = 86,400,000 milliseconds, which is one day.
constexpr int64_t longestLatencyMS = 24 * 60 * 60 * 1000;
}  // namespace

std::optional<int64_t> optionalControlInteger(const nlohmann::json& request, const std::string& key, int64_t minimum,
                                              int64_t maximum) {
    if (!request.contains(key)) return std::nullopt;
    const auto& value = request[key];
    std::optional<int64_t> number;
    // nlohmann stores non-negative parsed integers as unsigned. A value above INT64_MAX, such as
    // 18446744073709551615, leaves `number` empty and fails the range check below.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<uint64_t>();
        if (unsignedValue <= static_cast<uint64_t>(INT64_MAX)) number = static_cast<int64_t>(unsignedValue);
    } else if (value.is_number_integer()) {
        number = value.get<int64_t>();
    } else {
        throw std::invalid_argument(key + " must be an integer");
    }
    // Both bounds are inclusive: with 0 to 86400000, the values 0 and 86400000 pass.
    if (!number || *number < minimum || *number > maximum) {
        throw std::invalid_argument(key + " must be from " + std::to_string(minimum) + " to " +
                                    std::to_string(maximum));
    }
    return number;
}

int64_t controlInteger(const nlohmann::json& request, const std::string& key, int64_t minimum, int64_t maximum) {
    auto number = optionalControlInteger(request, key, minimum, maximum);
    if (!number) throw std::invalid_argument(key + " is missing");
    return *number;
}

std::chrono::milliseconds controlLatency(const nlohmann::json& request, const std::string& key) {
    return std::chrono::milliseconds(controlInteger(request, key, 0, longestLatencyMS));
}

}  // namespace norvel2
