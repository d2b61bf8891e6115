/*
 * Splits text at its Tab markers into typed runs and Tab presses.
 */
#include "Norvel2System/Paste/PasteTypes.h"

#include <string_view>

namespace norvel2 {

std::optional<std::vector<TypingStep>> typingSteps(const std::string& text) {
    const std::string_view marker = kTabMarker;
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(marker, from);
        if (at == std::string::npos) {
            parts.push_back(text.substr(from));
            break;
        }
        parts.push_back(text.substr(from, at - from));
        from = at + marker.size();
    }
    // One part means no marker was found, so there are no steps.
    if (parts.size() < 2) return std::nullopt;
    std::vector<TypingStep> steps;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Empty parts are dropped but their Tabs are kept: "a{{TAB}}{{TAB}}b" gives a, Tab, Tab,
        // b.
        if (!parts[i].empty()) steps.push_back(TypingStep::typed(parts[i]));
        if (i + 1 < parts.size()) steps.push_back(TypingStep::tab());
    }
    return steps;
}

}  // namespace norvel2
