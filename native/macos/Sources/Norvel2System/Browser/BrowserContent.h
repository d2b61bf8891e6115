#pragma once

// The main text of the page in a browser's front tab, read with a page script sent as an
// automation script, and the two automation operations browser access also needs: the
// Automation permission test and Safari's status probe. Stateless apart from the platform's
// script queue: every script to a browser runs there, one at a time, and the caller waits.
// Nothing is thrown or logged; whatever is not allowed, unsafe or failed is absent.

#include <optional>
#include <string>
#include <vector>

#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2Contract/ValueSet.h"
#include "Norvel2System/Browser/BrowserPlatform.h"

namespace norvel2 {

struct CapturedTarget;

namespace BrowserContent {

// Page text only from the browsers of the access table, and only with consent.
std::optional<std::string> read(const BrowserPlatform& platform, const CapturedTarget& target,
                                const std::vector<BrowserID>& consent);
bool canAutomate(const BrowserPlatform& platform, const std::string& bundleID, bool askUser);
// Allowed, no open page, the browser's setting missing, not allowed or unknown.
contract::BrowserStatus safariStatus(const BrowserPlatform& platform);

// The steps, for tests.
contract::BrowserStatus safariProbeStatus(const std::optional<std::string>& answer);
extern const std::string safariProbeScript;
extern const std::string mainTextPageScript;
// The automation script that runs `javaScript` in the front tab of a browser of the table;
// none for any other bundle id, so nothing else ever reaches a script.
std::optional<std::string> pageScriptSource(const std::string& bundleID, const std::string& javaScript);
std::optional<std::string> execute(const BrowserPlatform& platform, const std::string& bundleID,
                                   const std::string& javaScript);

}  // namespace BrowserContent
}  // namespace norvel2
