#pragma once

// Web browsers on the simulated desktop. A browser opened here is installed and running, has
// a window whose accessibility tree holds a toolbar with the address field and a web area
// with the page's address and a focused text field, and answers the automation scripts that
// ask for a page's text: Safari's "do JavaScript ... in front document" and the Chromium
// family's "execute active tab of front window javascript ...". Page scripts run only when the
// browser's "AllowJavaScriptAppleEvents" preference is on (error 8 otherwise, as Safari's
// missing developer setting). A script the browser does not know comes back as its own text,
// so tests see exactly what arrived after unescaping.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Norvel2Platform/Accessibility/Accessibility.h"
#include "Norvel2Platform/Automation/Automation.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

namespace norvel2 {

class SimulatedBrowsers final : public SimulatedDesktop::Component {
public:
    static constexpr const char* javaScriptPreference = "AllowJavaScriptAppleEvents";

    struct Page {
        std::string url;
        std::string text;
    };

    struct Browser {
        pid_t pid = 0;
        AXElement window;
        AXElement addressField;  // in the toolbar, subrole "AXURLTextField"
        AXElement webArea;       // carries the page's "AXURL"
        AXElement pageField;     // a text field on the page; it has the focus
    };

    explicit SimulatedBrowsers(SimulatedDesktop& desktop);

    // Installs and starts the browser with a page open (none: no document), in front unless
    // `front` is false.
    Browser open(const std::string& bundleIdentifier, const std::string& name, std::optional<Page> page,
                 bool front = true);
    void setPage(const std::string& bundleIdentifier, std::optional<Page> page);
    // The page scripts the browser received, unescaped, in order.
    std::vector<std::string> receivedScripts(const std::string& bundleIdentifier) const;

    // The page script that asks for a page's main text (what the browser answers with the text).
    static const std::string& mainTextScript();
    // Reads the automation-script string literal that starts at `source[start]` (the opening
    // quote); none when it is not closed.
    static std::optional<std::string> stringLiteral(const std::string& source, std::size_t start);

private:
    struct State {
        std::optional<Page> page;
        std::vector<std::string> scripts;
    };
    AutomationResult answer(const std::string& bundleIdentifier, const std::string& source);

    SimulatedDesktop& desktop_;
    std::map<std::string, State> browsers_;
};

}  // namespace norvel2
