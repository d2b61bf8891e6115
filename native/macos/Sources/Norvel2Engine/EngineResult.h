#pragma once

#include <optional>
#include <string>
#include <vector>

namespace norvel2 {

// One recording's transcript as the registry hands it to the inference service.
struct EngineResult {
    std::string text;
    std::optional<float> confidence;    // none when the engine gives no confidence
    std::vector<std::string> warnings;  // short upper-case codes, e.g. "VAD_UNAVAILABLE"

    friend bool operator==(const EngineResult&, const EngineResult&) = default;
};

}  // namespace norvel2
