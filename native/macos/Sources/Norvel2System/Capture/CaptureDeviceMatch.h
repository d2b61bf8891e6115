#pragma once

#include <optional>
#include <string>
#include <vector>

namespace norvel2 {

// Picks the capture device a device label from the main process names. Browsers label a
// device by its name, sometimes followed by " (detail)"; a label that could mean two devices
// names none.
namespace CaptureDeviceMatch {

struct Device {
    std::string uniqueID;
    std::string name;

    bool operator==(const Device&) const = default;
};

// A non-empty label picks the one device named by it; an empty label picks `defaultID` when
// it is one of `devices`.
std::optional<std::string> uniqueID(const std::string& label, const std::vector<Device>& devices,
                                    const std::optional<std::string>& defaultID);

}  // namespace CaptureDeviceMatch

}  // namespace norvel2
