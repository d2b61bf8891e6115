#pragma once

// The privacy guards' test of one element: its "AXSubrole" is read; "no value" and
// "unsupported" pass, any other error fails, "AXSecureTextField" fails, anything else passes.

#include "Norvel2Platform/Accessibility/Accessibility.h"

namespace norvel2 {

inline bool passesSubroleRule(Accessibility& accessibility, const AXElement& element) {
    const auto subrole = accessibility.copyAttributeValue(element, ax::subrole);
    if (subrole.error == AXError::noValue || subrole.error == AXError::attributeUnsupported) return true;
    if (!subrole.ok()) return false;
    const auto* text = subrole.text();
    return text == nullptr || *text != ax::secureTextField;
}

}  // namespace norvel2
