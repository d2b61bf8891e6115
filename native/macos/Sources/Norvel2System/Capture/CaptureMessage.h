#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace norvel2 {

// One message the capture engine hands to its emit callback.
struct CaptureMessage {
    std::string type;  // wire name
    nlohmann::json payload;
    std::optional<std::string> requestID;

    bool operator==(const CaptureMessage&) const = default;
};

}  // namespace norvel2
