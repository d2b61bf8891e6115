#pragma once

// The supported browsers installed here with the state of their page-script access, and
// switching that access on or off: for the Chromium family the browser's own preference,
// changed with the system's preference tool, then the Automation prompt; for Safari only the
// Automation prompt. Synchronous and possibly slow (a child process, a prompt the user
// answers): the host calls it on a background queue.

#include <optional>
#include <string>
#include <vector>

#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2System/Browser/BrowserPlatform.h"

namespace norvel2::BrowserAccess {

inline constexpr const char* safariBundleID = "com.apple.Safari";
inline constexpr const char* javaScriptPreference = "AllowJavaScriptAppleEvents";

struct Browser {
    const char* bundleID;
    const char* name;
};
// The nine supported browsers.
extern const std::vector<Browser> browsers;

bool supports(const std::string& bundleID);
// The display name of a supported browser.
std::optional<std::string> displayName(const std::string& bundleID);
// One row per installed supported browser, sorted by name as a file browser sorts.
std::vector<BrowserAccessRow> installed(const BrowserPlatform& platform);
// True when the wanted state holds afterwards; false for an id of another platform's browser.
bool set(const BrowserPlatform& platform, bool enabled, BrowserID browserID);

// The Chromium family's preference as the browser reads it (a missing domain or key is off).
bool javaScriptAllowed(const BrowserPlatform& platform, const std::string& bundleID);

}  // namespace norvel2::BrowserAccess
