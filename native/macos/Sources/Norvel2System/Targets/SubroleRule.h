#pragma once

// The secure-field rule, the one test of an element that every reader and guard shares: its
// "AXSubrole" is read; "no value" and "unsupported" are not secure, any other error is (the
// field might be a password field), "AXSecureTextField" is, anything else is not.

#include "Norvel2Platform/Accessibility/Accessibility.h"

namespace norvel2 {

bool secureField(Accessibility& accessibility, const AXElement& element);

// The privacy guards' wording of the same rule: the element may be read.
inline bool passesSubroleRule(Accessibility& accessibility, const AXElement& element) {
    return !secureField(accessibility, element);
}

}  // namespace norvel2
