#pragma once

// The address of the page in a browser target's window, found in the window's accessibility
// tree without talking to the browser. Only for a target that allows it, under a 0.7 s
// deadline, and only while the privacy guard holds before and after every read. Stateless;
// runs on a background thread of the host. Nothing is thrown or logged.

#include <optional>
#include <string>
#include <string_view>

#include "Norvel2System/Browser/BrowserPlatform.h"

namespace norvel2 {

class AXElement;
struct CapturedTarget;

namespace BrowserContext {

inline constexpr std::size_t maximumURLUnits = 8192;
inline constexpr int maximumExamined = 200;
inline constexpr int maximumDepthWithChildren = 11;
inline constexpr std::size_t maximumChildren = 30;

// The ten browsers whose windows are searched (the supported nine and Firefox).
bool searches(const std::string& bundleID);
std::optional<std::string> read(const BrowserPlatform& platform, const CapturedTarget& target);
// The trimmed text when it is an http or https address with a host.
std::optional<std::string> validURL(std::string_view text);
bool safeField(const BrowserPlatform& platform, const AXElement& app, const CapturedTarget& target, uint64_t deadline);

}  // namespace BrowserContext
}  // namespace norvel2
