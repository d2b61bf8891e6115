#pragma once

#include <optional>
#include <string>

#include "Norvel2Contract/ValueSet.h"

namespace norvel2 {

// One "PasteText" request, field by field, as the host reads it off the wire.
struct PasteRequest {
    std::string pasteID;
    std::string sessionID;
    std::string text;
    std::optional<std::string> handle;
    contract::Routing routing{};
    std::string requestID;
    double restoreDelay = 1.0;  // seconds
    bool useAppleScript = false;
};

}  // namespace norvel2
