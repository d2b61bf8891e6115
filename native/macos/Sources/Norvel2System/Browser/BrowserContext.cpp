/*
 * Finds the address of the page in a browser window's accessibility tree without sending the
 * browser any script. `read` checks the target's permission, the browser, process trust and the
 * target element's subrole. It then sets a deadline and runs `safeField` before walking the tree
 * breadth-first from the focused window. Only nodes owned by the target's process that pass the
 * subrole rule are read. A window or web area offers its URL attribute, and a URL text field
 * inside a toolbar offers its value. Every candidate must pass `validURL` and then `safeField`
 * again. The walk is bounded by a node count, a depth, the children taken per node and the
 * deadline.
 */
#include "Norvel2System/Browser/BrowserContext.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <deque>

#include "Norvel2Platform/Accessibility/Accessibility.h"
#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Keyboard/Keyboard.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"
#include "Norvel2Platform/Text/WhitespaceTrimming.h"
#include "Norvel2System/Targets/ContextText.h"
#include "Norvel2System/Targets/SubroleRule.h"
#include "Norvel2System/Targets/TargetRegistry.h"

namespace norvel2::BrowserContext {

namespace {

// One 700 ms budget covers the whole of `read`, from its first guard to its last.
constexpr std::chrono::milliseconds budget{700};
constexpr double elementMessagingTimeout = 0.05;

// The list covers the access table's nine browsers plus Firefox; `searches` matches against it
// exactly.
constexpr std::array<std::string_view, 10> searchedBrowsers = {
    "com.apple.Safari",      "com.google.Chrome",     "com.google.Chrome.canary", "company.thebrowser.Browser",
    "com.brave.Browser",     "com.microsoft.edgemac", "com.operasoftware.Opera",  "com.vivaldi.Vivaldi",
    "org.chromium.Chromium", "org.mozilla.firefox"};

// The depth is counted from the focused window at 0. `inToolbar` is true when some ancestor has
// the role AXToolbar.
struct Node {
    AXElement element;
    int depth;
    bool inToolbar;
};

// The scheme and host of an absolute URL as a URL parser splits them: scheme ":" "//" authority.
struct URLParts {
    std::string scheme;
    std::string host;
};

// Returns the scheme in lower case and the host, or none for text that does not split this way.
std::optional<URLParts> parseURL(std::string_view text) {
    // The browser's text may be any bytes; an address is text.
    if (!isWellFormedUTF8(text)) return std::nullopt;
    for (const unsigned char c : text) {
        // A URL string holds no spaces or control characters.
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    }
    const auto colon = text.find(':');
    // A colon at position 0 would mean an empty scheme.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    URLParts parts;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        // The first character must be a letter, and later ones may also be digits, '+', '-' or
        // '.'. So "1http:" fails, and "HTTP:" gives the scheme "http".
        const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                        (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
        parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto rest = text.substr(colon + 1);
    // For example, "mailto:x@y" gives scheme "mailto" and an empty host, which `validURL` rejects.
    if (rest.substr(0, 2) != "//") return parts;  // no authority, so no host
    rest.remove_prefix(2);
    // The authority ends at the first '/', '?' or '#'.
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed literal keeps what lies inside the brackets, so "[::1]:443" gives host "::1"; a
    // missing ']' fails the whole parse.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = std::string(authority.substr(1, close - 1));
    } else {
        // The port, if any, is cut at the first colon.
        parts.host = std::string(authority.substr(0, authority.find(':')));
    }
    return parts;
}

// The URL attribute may come as a URL value or as a string; both go through `validURL`, and any
// other type gives none.
std::optional<std::string> urlFromValue(const AXResult& result) {
    if (!result.ok()) return std::nullopt;
    if (const auto* url = std::get_if<AXURL>(&result.value)) return validURL(url->absoluteString);
    if (const auto* text = std::get_if<std::string>(&result.value)) return validURL(*text);
    return std::nullopt;
}

}  // namespace

bool searches(const std::string& bundleID) {
    return std::find(searchedBrowsers.begin(), searchedBrowsers.end(), bundleID) != searchedBrowsers.end();
}

std::optional<std::string> validURL(std::string_view text) {
    // White space and line breaks of any kind around the address (a no-break space, a line
    // separator) are not part of it.
    const std::string candidate = trimWhitespaceAndNewlines(text);
    // The length is measured in UTF-16 units, and anything over 8192 is rejected before parsing.
    if (utf16Length(candidate) > maximumURLUnits) return std::nullopt;
    const auto parts = parseURL(candidate);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) return std::nullopt;
    return candidate;
}

// The privacy guard: the deadline is checked first and last. It also checks secure input, that the
// target's identity is still running, and that the focused element belongs to the target's pid and
// passes the subrole rule.
bool safeField(const BrowserPlatform& platform, const AXElement& app, const CapturedTarget& target, uint64_t deadline) {
    const Clock& clock = *platform.clock;
    if (clock.uptimeNanoseconds() >= deadline) return false;
    if (platform.keyboard->isSecureEventInputEnabled()) return false;
    const auto running = TargetIdentity::running(*platform.applications, target.identity.pid);
    if (!running || *running != target.identity) return false;
    auto& accessibility = *platform.accessibility;
    const auto focused = accessibility.copyAttributeValue(app, ax::focusedUIElement);
    const auto* element = focused.element();
    if (element == nullptr) return false;
    accessibility.setMessagingTimeout(*element, elementMessagingTimeout);
    pid_t pid = 0;
    // A focused element in another process, or one whose pid cannot be read, fails the guard.
    if (accessibility.pid(*element, pid) != AXError::success || pid != target.identity.pid) return false;
    if (!passesSubroleRule(accessibility, *element)) return false;
    // The deadline is checked again, so a guard that finishes after it still fails.
    return clock.uptimeNanoseconds() < deadline;
}

std::optional<std::string> read(const BrowserPlatform& platform, const CapturedTarget& target) {
    if (!target.browserURLAllowed) return std::nullopt;
    if (!target.app.bundleIdentifier || !searches(*target.app.bundleIdentifier)) return std::nullopt;
    auto& accessibility = *platform.accessibility;
    if (!accessibility.isProcessTrusted()) return std::nullopt;
    // The captured element must exist and pass the subrole rule before any tree read starts.
    if (!target.element || !passesSubroleRule(accessibility, *target.element)) return std::nullopt;
    const Clock& clock = *platform.clock;
    const uint64_t deadline = deadlineAfter(clock, budget);
    const pid_t pid = target.identity.pid;
    const auto app = accessibility.applicationElement(pid);
    accessibility.setMessagingTimeout(app, elementMessagingTimeout);
    if (!safeField(platform, app, target, deadline)) return std::nullopt;
    const auto window = accessibility.copyAttributeValue(app, ax::focusedWindow);
    if (window.element() == nullptr) return std::nullopt;

    const auto beforeDeadline = [&] { return clock.uptimeNanoseconds() < deadline; };
    const auto guarded = [&] { return safeField(platform, app, target, deadline); };
    // Breadth-first from the focused window, so elements nearer the window are examined first.
    std::deque<Node> queue{{*window.element(), 0, false}};
    // Every dequeued node counts, including the ones skipped below, so at most 200 nodes are
    // examined per read.
    for (int examined = 0; !queue.empty() && examined < maximumExamined; ++examined) {
        // A missed deadline at the top of the loop ends the search with nothing; no partial result
        // is returned.
        if (!beforeDeadline()) return std::nullopt;
        const Node node = queue.front();
        queue.pop_front();
        accessibility.setMessagingTimeout(node.element, elementMessagingTimeout);
        pid_t owner = 0;
        // A node of another process is skipped together with its whole subtree, since its children
        // are never queued.
        if (accessibility.pid(node.element, owner) != AXError::success || owner != pid) continue;
        if (!passesSubroleRule(accessibility, node.element)) continue;
        // Here a missed deadline only skips the node; the next pass of the loop then returns none.
        if (!beforeDeadline()) continue;
        const auto roleValue = accessibility.copyAttributeValue(node.element, ax::role);
        const std::string role = roleValue.text() ? *roleValue.text() : std::string();
        // Once a toolbar is seen, every element below it counts as in a toolbar.
        const bool childInToolbar = node.inToolbar || role == "AXToolbar";
        // The guard is checked before the URL attribute is read and again after a valid address is
        // found.
        if ((role == "AXWindow" || role == "AXWebArea") && guarded()) {
            if (auto url = urlFromValue(accessibility.copyAttributeValue(node.element, ax::url)); url && guarded()) {
                return url;
            }
        }
        // A text field counts only inside a toolbar and with the subrole AXURLTextField.
        if (childInToolbar && role == "AXTextField") {
            const auto subrole = accessibility.copyAttributeValue(node.element, ax::subrole);
            if (subrole.text() && *subrole.text() == "AXURLTextField" && guarded()) {
                const auto value = accessibility.copyAttributeValue(node.element, ax::value);
                if (value.text()) {
                    if (auto url = validURL(*value.text()); url && guarded()) return url;
                }
            }
        }
        // Children are queued only up to depth 11, so no node deeper than 12 is ever examined.
        if (node.depth > maximumDepthWithChildren || !beforeDeadline()) continue;
        std::vector<AXElement> children;
        // Visible children are preferred. The full child list is read only when that attribute
        // gives no list and time remains.
        const auto visible = accessibility.copyAttributeValue(node.element, ax::visibleChildren);
        if (const auto* list = visible.ok() ? std::get_if<std::vector<AXElement>>(&visible.value) : nullptr) {
            children = *list;
        } else if (beforeDeadline()) {
            const auto all = accessibility.copyAttributeValue(node.element, ax::children);
            if (const auto* list = all.ok() ? std::get_if<std::vector<AXElement>>(&all.value) : nullptr)
                children = *list;
        }
        // At most 30 children per node are queued, in the order the element lists them.
        for (std::size_t i = 0; i < children.size() && i < maximumChildren; ++i) {
            queue.push_back({children[i], node.depth + 1, childInToolbar});
        }
    }
    // Nothing valid was found within the node, depth, child and time limits.
    return std::nullopt;
}

}  // namespace norvel2::BrowserContext
