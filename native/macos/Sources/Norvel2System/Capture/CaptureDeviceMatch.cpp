/*
 * Maps a device label to the unique id of one capture device. An empty label means the default id,
 * returned only while it is among the devices. Any other label must name exactly one device,
 * either exactly or as the name followed by a parenthesised detail.
 */
#include "Norvel2System/Capture/CaptureDeviceMatch.h"

#include <string_view>

namespace norvel2::CaptureDeviceMatch {

namespace {

// `label` is `name`, or `name` + " (" + detail + ")" with a non-empty detail free of parentheses.
bool names(std::string_view label, std::string_view name) {
    if (label == name) return true;
    // The size check requires room for " (x)". For example, "Mic (USB)" with name "Mic" leaves "
    // (USB)", whose detail is "USB".
    if (label.size() < name.size() + 4 || !label.starts_with(name)) return false;
    std::string_view rest = label.substr(name.size());
    if (!rest.starts_with(" (") || !rest.ends_with(")")) return false;
    const std::string_view detail = rest.substr(2, rest.size() - 3);
    return !detail.empty() && detail.find_first_of("()") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> uniqueID(const std::string& label, const std::vector<Device>& devices,
                                    const std::optional<std::string>& defaultID) {
    if (label.empty()) {
        if (!defaultID) return std::nullopt;
        for (const Device& device : devices) {
            if (device.uniqueID == *defaultID) return defaultID;
        }
        return std::nullopt;
    }
    const Device* candidate = nullptr;
    for (const Device& device : devices) {
        if (!names(label, device.name)) continue;
        // A second device the label names makes the match ambiguous, for example two devices that
        // share a name, so none is returned.
        if (candidate) return std::nullopt;
        candidate = &device;
    }
    if (!candidate) return std::nullopt;
    return candidate->uniqueID;
}

}  // namespace norvel2::CaptureDeviceMatch
