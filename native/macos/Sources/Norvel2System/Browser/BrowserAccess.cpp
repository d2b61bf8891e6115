/*
 * Lists the installed supported browsers with the state of their page-script access, and switches
 * that access for one of them. `installed` walks the browser table and keeps each browser the
 * application service finds a URL for. Safari's status comes from the live probe in
 * BrowserContent; any other browser's comes from its preference. The rows are then sorted with a
 * collator. `set` changes the preference with the preference tool, reads it back, then asks for
 * Automation and undoes its own write when that is refused. For Safari it only asks for
 * Automation. Every outside effect goes through the BrowserPlatform passed in.
 */
#include "Norvel2System/Browser/BrowserAccess.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2Platform/Preferences/Preferences.h"
#include "Norvel2System/Browser/BrowserContent.h"

namespace norvel2::BrowserAccess {

// Table order matters: `installed` builds rows in this order, and the stable sort keeps it for
// names the collator ranks equal.
const std::vector<Browser> browsers = {
    {"com.apple.Safari", "Safari"},
    {"com.google.Chrome", "Google Chrome"},
    {"com.google.Chrome.canary", "Google Chrome Canary"},
    {"company.thebrowser.Browser", "Arc"},
    {"com.brave.Browser", "Brave Browser"},
    {"com.microsoft.edgemac", "Microsoft Edge"},
    {"com.operasoftware.Opera", "Opera"},
    {"com.vivaldi.Vivaldi", "Vivaldi"},
    {"org.chromium.Chromium", "Chromium"},
};

namespace {

// Installed means the application service resolves a location for the bundle id; nothing else
// about the browser is checked.
bool isInstalled(const BrowserPlatform& platform, const std::string& bundleID) {
    return platform.applications->urlForApplication(bundleID).has_value();
}

// The order a file browser shows names in: case-insensitive, digits as numbers.
bool precedes(const std::string& left, const std::string& right) {
    // A function-local static is built once, on the first comparison, for the default locale at
    // that moment; later locale changes are not seen.
    static const std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale::getDefault(), status));
        if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
        made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        // Secondary strength ignores case, and numeric collation compares digit runs as numbers,
        // so "Browser 9" sorts before "Browser 10" and "arc" ties with "Arc".
        made->setStrength(icu::Collator::SECONDARY);
        return made;
    }();
    if (!collator) return left < right;
    UErrorCode status = U_ZERO_ERROR;
    // Only UCOL_LESS counts as preceding; names the collator ranks equal are neither less, so they
    // keep table order.
    return collator->compareUTF8(left, right, status) == UCOL_LESS;
}

// A missing runner, a start failure or timeout (none, which is not 0) and a nonzero exit all count
// as failure.
bool runPreferenceTool(const BrowserPlatform& platform, const std::vector<std::string>& arguments) {
    if (!platform.runTool) return false;
    return platform.runTool(platform.preferenceTool, arguments) == 0;
}

}  // namespace

bool supports(const std::string& bundleID) {
    return std::any_of(browsers.begin(), browsers.end(), [&](const Browser& b) { return bundleID == b.bundleID; });
}

std::optional<std::string> displayName(const std::string& bundleID) {
    for (const auto& browser : browsers) {
        if (bundleID == browser.bundleID) return browser.name;
    }
    return std::nullopt;
}

bool javaScriptAllowed(const BrowserPlatform& platform, const std::string& bundleID) {
    // The comparison with true makes a missing domain or key (none) read the same as an explicit
    // false.
    return platform.preferences->boolValue(bundleID, javaScriptPreference) == true;
}

std::vector<BrowserAccessRow> installed(const BrowserPlatform& platform) {
    using contract::BrowserStatus;
    std::vector<BrowserAccessRow> rows;
    for (const auto& browser : browsers) {
        if (!isInstalled(platform, browser.bundleID)) continue;
        // `bundleID` is a `const char*`, so it is wrapped in a string to compare the text rather
        // than two addresses.
        const bool safari = std::string(browser.bundleID) == safariBundleID;
        BrowserAccessRow row;
        // Every browser of the table has its id in the contract; a slip here fails the read.
        row.browserID = fromRawValue<BrowserID>(browser.bundleID).value();
        row.name = browser.name;
        row.status = safari ? BrowserContent::safariStatus(platform)
                            : (javaScriptAllowed(platform, browser.bundleID) ? BrowserStatus::allowed
                                                                             : BrowserStatus::notAllowed);
        // Safari is manual because `set` never writes its setting; only the Chromium family's
        // preference is changed automatically.
        row.configuration = safari ? contract::Configuration::manual : contract::Configuration::automatic;
        rows.push_back(std::move(row));
    }
    // The sort is stable so that ties under the collator keep table order, which makes the row
    // order deterministic.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& left, const auto& right) { return precedes(left.name, right.name); });
    return rows;
}

bool set(const BrowserPlatform& platform, bool enabled, BrowserID browserID) {
    // The browser's bundle id, as the platform names it.
    const std::string bundleID(rawValue(browserID));
    // An id of another platform's browser is not in the table, and an uninstalled browser is
    // refused too.
    if (!supports(bundleID) || !isInstalled(platform, bundleID)) return false;
    if (browserID == BrowserID::comAppleSafari) {
        // Safari cannot be switched off here. Switching it on needs Safari running and then only
        // the Automation answer, with a prompt allowed.
        if (!enabled) return false;
        if (platform.applications->runningApplications(bundleID).empty()) return false;
        return BrowserContent::canAutomate(platform, bundleID, true);
    }

    // The earlier value is kept so that a refused Automation prompt can restore exactly what was
    // there.
    const auto before = platform.preferences->boolValue(bundleID, javaScriptPreference);
    // Switching off when the key is missing or already false writes nothing and succeeds; for
    // example, before = none with enabled false returns true at once.
    if (!enabled && before != true) return true;
    const std::vector<std::string> switchOn = {"write", bundleID, javaScriptPreference, "-bool", "true"};
    // Off deletes the key rather than writing false; a missing key already reads as off.
    const std::vector<std::string> switchOff = {"delete", bundleID, javaScriptPreference};
    if (!runPreferenceTool(platform, enabled ? switchOn : switchOff)) return false;

    // With the domain gone after the tool ran, the value reads as off, which counts as success
    // only when switching off.
    if (!platform.preferences->domainExists(bundleID)) return !enabled;
    // The value is read back to confirm that the tool's change is visible through the preferences
    // service, not just that the tool exited 0.
    if (platform.preferences->boolValue(bundleID, javaScriptPreference).value_or(false) != enabled) return false;
    if (!enabled) return true;
    // Switching on also needs Automation permission, and here the user may be prompted.
    if (BrowserContent::canAutomate(platform, bundleID, true)) return true;
    // The user refused Automation: page scripts must not stay allowed because of our write.
    if (!before) {
        runPreferenceTool(platform, switchOff);
    } else if (!*before) {
        runPreferenceTool(platform, {"write", bundleID, javaScriptPreference, "-bool", "false"});
    }
    // The result is false even after the restore, because without Automation the wanted state does
    // not hold.
    return false;
}

}  // namespace norvel2::BrowserAccess
