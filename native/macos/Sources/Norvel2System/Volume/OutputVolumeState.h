#pragma once

#include <string>

namespace norvel2 {

// The system's output volume as it reports it.
struct OutputVolumeState {
    std::string deviceID;  // always "mac-default-output", the one output device this system knows
    double volume = 0;     // 0 to 100
    bool muted = false;

    bool operator==(const OutputVolumeState&) const = default;
};

}  // namespace norvel2
