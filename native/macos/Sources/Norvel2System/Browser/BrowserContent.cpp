/*
 * Reads the main text of the page in a consented browser's front tab by wrapping a page script in
 * an automation script, and provides the Automation permission test and Safari's status probe.
 * Every script goes through `run`, which hands it synchronously to the platform's serial script
 * queue and keeps only a string result. `read` checks consent, the target's permission, the
 * Automation permission without a prompt, and the browser's own setting. It then checks a privacy
 * guard both before and after the script runs, and bounds the text it returns. `pageScriptSource`
 * refuses every bundle id outside the access table, so no other id reaches a script.
 */
#include "Norvel2System/Browser/BrowserContent.h"

#include <algorithm>

#include "Norvel2Platform/Accessibility/Accessibility.h"
#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2Platform/Automation/Automation.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"
#include "Norvel2Platform/Keyboard/Keyboard.h"
#include "Norvel2System/Browser/BrowserAccess.h"
#include "Norvel2System/Targets/ContextText.h"
#include "Norvel2System/Targets/SubroleRule.h"
#include "Norvel2System/Targets/TargetRegistry.h"

namespace norvel2::BrowserContent {

// The probe runs under a 1-second timeout. It answers "NO_DOCUMENT" when Safari has no documents,
// "OK:" followed by the result of 1+1 on success (so "OK:2"), or "ERROR:" followed by the error
// number. `safariProbeStatus` maps these answers.
const std::string safariProbeScript =
    "with timeout of 1 seconds\n"
    "    tell application id \"com.apple.Safari\"\n"
    "        if (count of documents) is 0 then return \"NO_DOCUMENT\"\n"
    "        try\n"
    "            set probeResult to do JavaScript \"String(1+1)\" in front document\n"
    "            return \"OK:\" & probeResult\n"
    "        on error errMsg number errNum\n"
    "            return \"ERROR:\" & errNum\n"
    "        end try\n"
    "    end tell\n"
    "end timeout";

// The script tries an element with role main, then a main element, then the nearest main, article
// or section around a focused element other than the body. Failing those, it returns the first
// 10000 characters of the body text.
const std::string mainTextPageScript =
    R"js((function(){var m=document.querySelector('[role=\"main\"]');if(m)return m.innerText;m=document.querySelector('main');if(m)return m.innerText;var a=document.activeElement;if(a&&a!==document.body){var c=a.closest('[role=\"main\"],main,article,section');if(c)return c.innerText}return document.body.innerText.substring(0,10000)})())js";

namespace {

// This short messaging timeout is set on the application and the focused element before the guard
// reads them.
constexpr double guardMessagingTimeout = 0.05;

// Runs one script on the browser-script queue and waits for it: its text, or none.
std::optional<std::string> run(const BrowserPlatform& platform, const std::string& source) {
    try {
        // `sync` blocks the caller until the queue has run the script, so scripts to browsers
        // never overlap.
        const auto result = platform.scriptQueue->sync([&] { return platform.automation->run(source); });
        // A script that did not compile, that failed, that returned nothing or that returned a
        // non-string value (for example a number) all give none.
        if (!result.compiled || result.failed || !result.value || !result.value->stringValue) return std::nullopt;
        return result.value->stringValue;
    } catch (const std::exception&) {
        return std::nullopt;  // the queue has stopped: the helper is shutting down
    }
}

// An automation-script string literal: backslashes first, then double quotes.
std::string escapedForScript(const std::string& text) {
    // Each character is examined once, so a quote is not escaped twice; for example, a"b\c becomes
    // a\"b\\c.
    std::string escaped;
    escaped.reserve(text.size() + 16);
    for (const char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else
            escaped += c;
    }
    return escaped;
}

// The guard passes only when the application reports a focused element and that element passes the
// subrole rule; no focused element means it fails.
bool isFocusedFieldSafe(const BrowserPlatform& platform, pid_t pid) {
    auto& accessibility = *platform.accessibility;
    const auto application = accessibility.applicationElement(pid);
    accessibility.setMessagingTimeout(application, guardMessagingTimeout);
    const auto focused = accessibility.copyAttributeValue(application, ax::focusedUIElement);
    const auto* element = focused.element();
    if (element == nullptr) return false;
    accessibility.setMessagingTimeout(*element, guardMessagingTimeout);
    return passesSubroleRule(accessibility, *element);
}

}  // namespace

bool canAutomate(const BrowserPlatform& platform, const std::string& bundleID, bool askUser) {
    // An empty id is refused without asking the automation service.
    if (bundleID.empty()) return false;
    // With `askUser` true the user may be prompted. Only kAutomationNoError counts as permission;
    // any other code is false.
    return platform.automation->determinePermission(bundleID, askUser) == kAutomationNoError;
}

contract::BrowserStatus safariProbeStatus(const std::optional<std::string>& answer) {
    using contract::BrowserStatus;
    // No answer at all (a failed script, a stopped queue or a non-string result) gives unknown.
    if (!answer) return BrowserStatus::unknown;
    if (*answer == "OK:2") return BrowserStatus::allowed;
    if (*answer == "NO_DOCUMENT") return BrowserStatus::noOpenPage;
    if (*answer == "ERROR:8") return BrowserStatus::browserSettingMissing;
    // Either error number counts as not allowed. Any other answer, such as "OK:3" or another error
    // number, is unknown.
    if (*answer == "ERROR:-1743" || *answer == "ERROR:-10004") return BrowserStatus::notAllowed;
    return BrowserStatus::unknown;
}

contract::BrowserStatus safariStatus(const BrowserPlatform& platform) {
    // The probe script is sent only when Safari is running and Automation is already granted,
    // checked without a prompt; otherwise the status is unknown.
    if (platform.applications->runningApplications(BrowserAccess::safariBundleID).empty() ||
        !canAutomate(platform, BrowserAccess::safariBundleID, false)) {
        return contract::BrowserStatus::unknown;
    }
    return safariProbeStatus(run(platform, safariProbeScript));
}

std::optional<std::string> pageScriptSource(const std::string& bundleID, const std::string& javaScript) {
    // Only a bundle id of the table is ever written into a script.
    if (!BrowserAccess::supports(bundleID)) return std::nullopt;
    const auto escaped = escapedForScript(javaScript);
    // Safari runs the script in its front document, and the Chromium family in the active tab of
    // the front window. For example, x"y for a Chromium browser becomes: execute active tab of
    // front window javascript "x\"y".
    const std::string command = bundleID == BrowserAccess::safariBundleID
                                    ? "do JavaScript \"" + escaped + "\" in front document"
                                    : "execute active tab of front window javascript \"" + escaped + "\"";
    return "with timeout of 1 seconds\ntell application id \"" + bundleID + "\"\n" + command +
           "\nend tell\nend timeout";
}

std::optional<std::string> execute(const BrowserPlatform& platform, const std::string& bundleID,
                                   const std::string& javaScript) {
    const auto source = pageScriptSource(bundleID, javaScript);
    if (!source) return std::nullopt;
    return run(platform, *source);
}

std::optional<std::string> read(const BrowserPlatform& platform, const CapturedTarget& target,
                                const std::vector<BrowserID>& consent) {
    const auto& bundleID = target.app.bundleIdentifier;
    // A missing bundle id or one outside the access table yields nothing before consent is even
    // checked.
    if (!bundleID || !BrowserAccess::supports(*bundleID)) return std::nullopt;
    const auto browserID = fromRawValue<BrowserID>(*bundleID);
    // The browser's contract id must appear in the caller's consent list.
    if (!browserID || std::find(consent.begin(), consent.end(), *browserID) == consent.end()) return std::nullopt;

    if (!target.browserContentAllowed) return std::nullopt;
    // No prompt is shown here; the permission must already be granted.
    if (!canAutomate(platform, *bundleID, false)) return std::nullopt;
    // For Safari this sends the probe script, so its setting is checked live; for other browsers
    // the preference is read.
    const bool settingOn = *bundleID == BrowserAccess::safariBundleID
                               ? safariStatus(platform) == contract::BrowserStatus::allowed
                               : BrowserAccess::javaScriptAllowed(platform, *bundleID);
    const pid_t pid = target.identity.pid;
    // The guard runs twice, before and after the script. Focus, the frontmost process or secure
    // input may change while the script runs, and text read across such a change is dropped.
    const auto safe = [&] {
        if (!settingOn) return false;
        const auto front = platform.applications->frontmostApplication();
        if (!front || front->processIdentifier != pid) return false;
        const auto running = TargetIdentity::running(*platform.applications, pid);
        // The pid must still belong to the same process identity that was captured with the
        // target.
        if (!running || *running != target.identity) return false;
        if (!platform.accessibility->isProcessTrusted()) return false;
        if (platform.keyboard->isSecureEventInputEnabled()) return false;
        return isFocusedFieldSafe(platform, pid);
    };
    if (!safe()) return std::nullopt;
    const auto text = execute(platform, *bundleID, mainTextPageScript);
    // A failed script, a guard that no longer holds, or empty text all give none.
    if (!text || !safe() || text->empty()) return std::nullopt;
    // The text is cut to contextTextMaximumUnits before it leaves.
    return boundedContextText(*text, contextTextMaximumUnits);
}

}  // namespace norvel2::BrowserContent
