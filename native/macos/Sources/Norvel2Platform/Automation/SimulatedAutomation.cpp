#include "Norvel2Platform/Automation/SimulatedAutomation.h"

// GCC 12 at -O1 with sanitizers reports a false maybe-uninitialized inside std::regex's own
// automaton; the warning is about the library, not this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>

#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Keyboard/Keyboard.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/OutputVolume/SimulatedOutputVolume.h"

namespace norvel2 {

namespace {

// Used when a script has no "with timeout of N seconds" clause.
constexpr std::chrono::seconds kDefaultScriptTimeout{120};

// The application a script is addressed to: its bundle id, or its name.
struct Address {
    bool byID = false;
    std::string value;
};

// Finds the first "tell application id" and the first "tell application \"Name\"" anywhere in the
// source, and answers whichever starts earlier. The by-name pattern needs the quote right after
// "application ", so it never matches the by-id form. With neither present, the script addresses
// no application.
std::optional<Address> addressOf(const std::string& source) {
    static const std::regex byID(R"re(tell application id "([^"]+)")re");
    static const std::regex byName(R"re(tell application "([^"]+)")re");
    std::smatch m;
    const bool hasID = std::regex_search(source, m, byID);
    const auto idPosition = hasID ? m.position(0) : std::string::npos;
    const std::string id = hasID ? m[1].str() : std::string();
    std::smatch n;
    const bool hasName = std::regex_search(source, n, byName);
    // A by-name match wins only when no id form exists or it comes first. For example, a name at
    // offset 0 and an id at offset 40 address the named application.
    if (hasName && (!hasID || static_cast<size_t>(n.position(0)) < static_cast<size_t>(idPosition))) {
        return Address{false, n[1].str()};
    }
    if (hasID) return Address{true, id};
    return std::nullopt;
}

std::chrono::nanoseconds timeoutOf(const std::string& source) {
    static const std::regex timeout(R"re(with timeout of (\d+) seconds?)re");
    std::smatch m;
    // Only the first timeout clause counts. "with timeout of 5 second" also matches because the
    // trailing "s" is optional.
    if (std::regex_search(source, m, timeout)) return std::chrono::seconds(std::stoll(m[1].str()));
    return kDefaultScriptTimeout;
}

// What stands in for compilation: every "tell" block and "with timeout" block
// is closed.
bool compiles(const std::string& source) {
    // Openers and closers count only at the start of the source or of a line (after whitespace). A
    // "tell application" in mid-line still addresses an application through `addressOf` but does
    // not count here.
    static const std::regex tellOpen(R"re((^|\n)\s*tell application)re");
    static const std::regex tellClose(R"re((^|\n)\s*end tell)re");
    static const std::regex timeoutOpen(R"re((^|\n)\s*with timeout)re");
    static const std::regex timeoutClose(R"re((^|\n)\s*end timeout)re");
    auto count = [&](const std::regex& r) {
        return std::distance(std::sregex_iterator(source.begin(), source.end(), r), std::sregex_iterator());
    };
    // At least one line-leading tell block is required, so a source with no such line fails even
    // if it is otherwise balanced.
    return count(tellOpen) > 0 && count(tellOpen) == count(tellClose) && count(timeoutOpen) == count(timeoutClose);
}

}  // namespace

SimulatedAutomation::SimulatedAutomation(SimulatedDesktop& desktop) : desktop_(desktop) {
    // System Events is reachable from the start; its permission still starts undecided like any
    // other application's.
    applications_[systemEventsBundleID].handler = [this](const std::string& source) { return systemEvents(source); };
}

void SimulatedAutomation::setPermission(const std::string& bundleIdentifier, Permission permission) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    applications_[bundleIdentifier].permission = permission;
}

SimulatedAutomation::Permission SimulatedAutomation::permission(const std::string& bundleIdentifier) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    auto it = applications_.find(bundleIdentifier);
    return it == applications_.end() ? Permission::undecided : it->second.permission;
}

void SimulatedAutomation::setPromptAnswer(const std::string& bundleIdentifier, bool allow,
                                          std::chrono::nanoseconds delay) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    auto& app = applications_[bundleIdentifier];
    app.promptAllows = allow;
    app.promptDelay = delay;
}

void SimulatedAutomation::setHandler(const std::string& bundleIdentifier, ScriptHandler handler) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    applications_[bundleIdentifier].handler = std::move(handler);
}

void SimulatedAutomation::setLatency(const std::string& bundleIdentifier, std::chrono::nanoseconds latency) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    applications_[bundleIdentifier].latency = latency;
}

std::vector<std::string> SimulatedAutomation::scripts() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return scripts_;
}

int SimulatedAutomation::promptsShown(const std::string& bundleIdentifier) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    auto it = applications_.find(bundleIdentifier);
    return it == applications_.end() ? 0 : it->second.prompts;
}

SimulatedAutomation::Permission SimulatedAutomation::decide(const std::string& bundleIdentifier, bool askUser) {
    std::chrono::nanoseconds delay{0};
    bool allow = false;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        auto& app = applications_[bundleIdentifier];
        // A decided permission, or an undecided one without `askUser`, is answered as it stands
        // and shows no prompt. The lookup inserts an entry for an unknown bundle id.
        if (app.permission != Permission::undecided || !askUser) return app.permission;
        ++app.prompts;
        delay = app.promptDelay;
        allow = app.promptAllows;
    }
    // The lock is released here, so the log and the prompt's delay on the desktop clock run
    // without the desktop's mutex.
    desktop_.log("automation", "prompt app=" + bundleIdentifier + " answer=" + (allow ? "allow" : "deny"));
    if (delay > std::chrono::nanoseconds(0)) desktop_.elapse(delay);
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    auto& app = applications_[bundleIdentifier];
    // A permission set while the prompt was open, for instance by `setPermission` during the
    // delay, wins over the scripted answer.
    if (app.permission == Permission::undecided) app.permission = allow ? Permission::granted : Permission::denied;
    return app.permission;
}

int SimulatedAutomation::determinePermission(const std::string& bundleIdentifier, bool askUser) {
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        auto it = applications_.find(bundleIdentifier);
        // An application with no entry or an empty handler counts as not running, and no prompt is
        // shown for it.
        if (it == applications_.end() || !it->second.handler) return kAutomationProcessNotFound;
    }
    switch (decide(bundleIdentifier, askUser)) {
        case Permission::granted:
            return kAutomationNoError;
        case Permission::denied:
            return kAutomationNotPermitted;
        case Permission::undecided:
            return kAutomationWouldRequireConsent;
    }
    // Reached only if the switch sees a value outside the enumeration.
    return kAutomationNotPermitted;
}

AutomationResult SimulatedAutomation::run(const std::string& source) {
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        // Recorded before any check, so compile failures and refused scripts appear in `scripts()`
        // too.
        scripts_.push_back(source);
    }
    const auto address = addressOf(source);
    // The output-volume scripts are standard additions: they address no application.
    if (!address) {
        // Only scripts with no addressed application are offered to the output volume. An empty
        // answer falls through to the compile failure below.
        if (auto volume = desktop_.componentRef<SimulatedOutputVolume>().answer(source)) return *volume;
    }
    if (!address || !compiles(source)) {
        desktop_.log("automation", "compile failed");
        return AutomationResult::compileFailure();
    }
    // Handlers are keyed by bundle id, or by name for scripts that address an
    // application by name.
    const std::string bundleIdentifier = address->value;
    ScriptHandler handler;
    std::chrono::nanoseconds latency{0};
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        auto it = applications_.find(bundleIdentifier);
        if (it != applications_.end()) {
            // The handler is copied so that it can be called after the lock is released; a
            // `setHandler` during the call does not affect this run.
            handler = it->second.handler;
            latency = it->second.latency;
        }
    }
    if (!handler) {
        desktop_.log("automation",
                     "run app=" + bundleIdentifier + " error=" + std::to_string(kAutomationProcessNotFound));
        return AutomationResult::error(kAutomationProcessNotFound);
    }
    // Asks the user when the permission is undecided, so the first script to an application shows
    // the prompt and may elapse its delay.
    if (decide(bundleIdentifier, true) != Permission::granted) {
        desktop_.log("automation", "run app=" + bundleIdentifier + " error=" + std::to_string(kAutomationNotPermitted));
        return AutomationResult::error(kAutomationNotPermitted);
    }
    const auto timeout = timeoutOf(source);
    // A latency equal to the timeout still completes. For example, latency 3 s with "with timeout
    // of 2 seconds" advances the clock by 2 s and returns errAETimeout without calling the
    // handler.
    if (latency > timeout) {
        desktop_.elapse(timeout);
        desktop_.log("automation", "run app=" + bundleIdentifier + " error=" + std::to_string(kAutomationTimedOut));
        return AutomationResult::error(kAutomationTimedOut);
    }
    if (latency > std::chrono::nanoseconds(0)) desktop_.elapse(latency);
    AutomationResult result = handler(source);
    // An error without a number is logged as error=0. A result without text is logged as
    // result=none.
    std::string summary = result.failed ? "error=" + std::to_string(result.errorNumber.value_or(0))
                          : result.value && result.value->stringValue ? "result=" + *result.value->stringValue
                                                                      : "result=none";
    desktop_.log("automation", "run app=" + bundleIdentifier + " " + summary);
    return result;
}

AutomationResult SimulatedAutomation::systemEvents(const std::string& source) {
    static const std::regex frontCheck(R"re(if unix id of frontProcess is not (-?\d+) then return false)re");
    static const std::regex keystroke(R"re(keystroke "v" using command down)re");
    std::smatch m;
    // The keystroke line is required; any other System Events script is not handled.
    if (!std::regex_search(source, keystroke)) return AutomationResult::error(kAutomationNotHandled);
    if (std::regex_search(source, m, frontCheck)) {
        const auto front = desktop_.componentRef<SimulatedApplications>().frontmostApplication();
        // The process id in the script is compared as text with the front application's pid. A
        // script naming 501 while pid 502 is in front answers false and types nothing.
        if (!front || std::to_string(front->processIdentifier) != m[1].str()) return AutomationResult::boolean(false);
    }
    Keyboard& keyboard = desktop_.componentRef<SimulatedKeyboard>();
    auto eventSource = keyboard.createEventSource(EventSourceState::hidSystem);
    if (!eventSource) return AutomationResult::error(kAutomationNotHandled);
    // Posts key-down then key-up of V, each carrying only the command flag, from a HID-system
    // event source.
    for (const bool down : {true, false}) {
        auto event = keyboard.createKeyboardEvent(*eventSource, VirtualKey::ansiV, down);
        if (!event) return AutomationResult::error(kAutomationNotHandled);
        event->flags = EventFlag::command;
        keyboard.post(*event);
    }
    return AutomationResult::boolean(true);
}

}  // namespace norvel2
