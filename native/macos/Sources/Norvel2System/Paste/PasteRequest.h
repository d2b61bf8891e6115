#pragma once

#include <optional>
#include <string>

namespace norvel2 {

// One "PasteText" request, field by field, as the host reads it off the wire.
struct PasteRequest {
    std::string pasteID;
    std::string sessionID;
    std::string text;
    std::optional<std::string> handle;
    std::string routing;  // "recordingTarget" or "currentForeground"
    std::string requestID;
    double restoreDelay = 1.0;  // seconds
    bool useAppleScript = false;
};

}  // namespace norvel2
