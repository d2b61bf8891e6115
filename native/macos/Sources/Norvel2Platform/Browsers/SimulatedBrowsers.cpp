/*
 * Simulates browsers that answer JavaScript automation scripts. `open` launches the application,
 * builds its accessibility tree with a focused page field, stores the page and installs an
 * automation handler for its bundle id. Later scripts reach `answer`, which reads the browser's
 * JavaScript preference and its page and then decides the result. Pages and received scripts are
 * kept per bundle id in `browsers_` under the desktop's mutex.
 */
#include "Norvel2Platform/Browsers/SimulatedBrowsers.h"

#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Automation/SimulatedAutomation.h"
#include "Norvel2Platform/Preferences/SimulatedPreferences.h"

namespace norvel2 {

namespace {

constexpr int settingMissingError = 8;
constexpr int noWindowError = -1719;  // errAEIllegalIndex: no such window or document

}  // namespace

SimulatedBrowsers::SimulatedBrowsers(SimulatedDesktop& desktop) : desktop_(desktop) {}

const std::string& SimulatedBrowsers::mainTextScript() {
    // Compared verbatim with the script a caller sends; only an exact match returns the page's
    // text.
    static const std::string script =
        R"js((function(){var m=document.querySelector('[role=\"main\"]');if(m)return m.innerText;m=document.querySelector('main');if(m)return m.innerText;var a=document.activeElement;if(a&&a!==document.body){var c=a.closest('[role=\"main\"],main,article,section');if(c)return c.innerText}return document.body.innerText.substring(0,10000)})())js";
    return script;
}

// Reads a double-quoted literal that starts exactly at `start`. A backslash takes the next
// character as is, so `"a\"b"` yields a"b. A missing opening quote, a missing closing quote or a
// trailing backslash gives nothing.
std::optional<std::string> SimulatedBrowsers::stringLiteral(const std::string& source, std::size_t start) {
    if (start >= source.size() || source[start] != '"') return std::nullopt;
    std::string text;
    for (std::size_t i = start + 1; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '"') return text;
        if (c == '\\') {
            if (++i >= source.size()) return std::nullopt;
            text += source[i];
        } else {
            text += c;
        }
    }
    return std::nullopt;
}

SimulatedBrowsers::Browser SimulatedBrowsers::open(const std::string& bundleIdentifier, const std::string& name,
                                                   std::optional<Page> page, bool front) {
    auto& applications = desktop_.componentRef<SimulatedApplications>();
    auto& accessibility = desktop_.componentRef<SimulatedAccessibility>();
    applications.install(bundleIdentifier, "/Applications/" + name + ".app");
    SimulatedApplications::ApplicationSpec spec;
    spec.name = name;
    spec.bundleIdentifier = bundleIdentifier;
    spec.front = front;
    Browser browser{applications.launch(spec), AXElement(nullptr), AXElement(nullptr), AXElement(nullptr),
                    AXElement(nullptr)};
    // Without a page, the address field and the web area's URL are empty.
    const std::string url = page ? page->url : "";
    browser.window = accessibility.addWindow(browser.pid, name);
    const auto toolbar = accessibility.addElement(browser.window, "AXToolbar");
    browser.addressField = accessibility.addTextField(toolbar, url, std::string("AXURLTextField"));
    // The window holds a toolbar with the address field and a web area carrying the URL attribute.
    // The web area contains the page text field that receives focus.
    browser.webArea = accessibility.addElement(browser.window, "AXWebArea", {{ax::url, AXURL{url}}});
    browser.pageField = accessibility.addTextField(browser.webArea, "");
    accessibility.focus(browser.pageField);
    {
        std::lock_guard lock(desktop_.mutex());
        browsers_[bundleIdentifier].page = std::move(page);
    }
    // The handler holds `this`, and it replaces any handler installed earlier for that bundle id.
    desktop_.componentRef<SimulatedAutomation>().setHandler(
        bundleIdentifier,
        [this, bundleIdentifier](const std::string& source) { return answer(bundleIdentifier, source); });
    return browser;
}

void SimulatedBrowsers::setPage(const std::string& bundleIdentifier, std::optional<Page> page) {
    std::lock_guard lock(desktop_.mutex());
    browsers_[bundleIdentifier].page = std::move(page);
}

std::vector<std::string> SimulatedBrowsers::receivedScripts(const std::string& bundleIdentifier) const {
    std::lock_guard lock(desktop_.mutex());
    const auto found = browsers_.find(bundleIdentifier);
    return found == browsers_.end() ? std::vector<std::string>{} : found->second.scripts;
}

AutomationResult SimulatedBrowsers::answer(const std::string& bundleIdentifier, const std::string& source) {
    const bool scriptsAllowed =
        desktop_.componentRef<SimulatedPreferences>().boolValue(bundleIdentifier, javaScriptPreference) == true;
    std::optional<Page> page;
    {
        std::lock_guard lock(desktop_.mutex());
        page = browsers_[bundleIdentifier].page;
    }
    const bool safari = bundleIdentifier == "com.apple.Safari";
    // Safari's document probe answers NO_DOCUMENT without a page, ERROR with the setting error
    // when scripts are disallowed, and OK:2 otherwise.
    if (safari && source.find("if (count of documents) is 0 then return \"NO_DOCUMENT\"") != std::string::npos) {
        if (!page) return AutomationResult::text("NO_DOCUMENT");
        if (!scriptsAllowed) return AutomationResult::text("ERROR:" + std::to_string(settingMissingError));
        return AutomationResult::text("OK:2");
    }
    const std::string command = safari ? "do JavaScript " : "execute active tab of front window javascript ";
    const auto at = source.find(command);
    // Checks run in order: command present, literal readable, page present, scripts allowed. Only
    // a script passing all of them is recorded.
    if (at == std::string::npos) return AutomationResult::error(kAutomationNotHandled);
    const auto script = stringLiteral(source, at + command.size());
    if (!script) return AutomationResult::compileFailure();
    if (!page) return AutomationResult::error(noWindowError);
    if (!scriptsAllowed) return AutomationResult::error(settingMissingError);
    {
        std::lock_guard lock(desktop_.mutex());
        browsers_[bundleIdentifier].scripts.push_back(*script);
    }
    desktop_.log("browsers", "script " + bundleIdentifier);
    if (*script == mainTextScript()) return AutomationResult::text(page->text);
    if (*script == "String(1+1)") return AutomationResult::text("2");
    // Any other script is echoed back as its own text result.
    return AutomationResult::text(*script);
}

}  // namespace norvel2
