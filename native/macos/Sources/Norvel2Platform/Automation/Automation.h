#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norvel2 {

// Four-character codes of the descriptor types callers look at.
constexpr uint32_t fourCharCode(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) | (uint32_t(uint8_t(code[2])) << 8) |
           uint32_t(uint8_t(code[3]));
}
inline constexpr uint32_t kDescriptorTypeBoolean = fourCharCode("bool");
inline constexpr uint32_t kDescriptorTypeTrue = fourCharCode("true");
inline constexpr uint32_t kDescriptorTypeFalse = fourCharCode("fals");
inline constexpr uint32_t kDescriptorTypeUnicodeText = fourCharCode("utxt");

// Apple-event error numbers the system reacts to.
inline constexpr int kAutomationNoError = 0;
inline constexpr int kAutomationNotPermitted = -1743;         // errAEEventNotPermitted
inline constexpr int kAutomationWouldRequireConsent = -1744;  // errAEEventWouldRequireUserConsent
inline constexpr int kAutomationTimedOut = -1712;             // errAETimeout
inline constexpr int kAutomationNotHandled = -1708;           // errAEEventNotHandled
inline constexpr int kAutomationProcessNotFound = -600;       // procNotFound

// What a script gave back: its result descriptor, reduced to what callers read.
struct AutomationValue {
    uint32_t typeCode = 0;
    std::optional<bool> booleanValue;        // for the boolean types
    std::optional<std::string> stringValue;  // when the descriptor has a text form
};

// The outcome of one script run.
struct AutomationResult {
    bool compiled = true;                  // false: the source could not be made or compiled
    bool failed = false;                   // execution ended with an error
    std::optional<int> errorNumber;        // that error's number, when it has one
    std::optional<AutomationValue> value;  // the result, absent after an error or for no result

    static AutomationResult compileFailure() { return {false, false, std::nullopt, std::nullopt}; }
    static AutomationResult error(int number) { return {true, true, number, std::nullopt}; }
    static AutomationResult result(std::optional<AutomationValue> value) {
        return {true, false, std::nullopt, std::move(value)};
    }
    static AutomationResult boolean(bool b) {
        return result(AutomationValue{b ? kDescriptorTypeTrue : kDescriptorTypeFalse, b, b ? "true" : "false"});
    }
    static AutomationResult text(std::string s) {
        return result(AutomationValue{kDescriptorTypeUnicodeText, std::nullopt, std::move(s)});
    }
};

// Automation scripts (Apple events): running a script against an application, and the
// per-application Automation permission with its prompt.
// Thread rules: both operations may be called from any thread and block the caller until the
// script ends or the user answers; callers serialise their scripts where they need to.
class Automation {
public:
    virtual ~Automation() = default;

    // Compiles and runs `source` synchronously. The script names its target application
    // ("tell application id ...") and carries its own timeout ("with timeout of N seconds").
    virtual AutomationResult run(const std::string& source) = 0;

    // Whether this process may send Apple events to the application with that bundle id:
    // kAutomationNoError, kAutomationNotPermitted, kAutomationWouldRequireConsent (undecided
    // and `askUser` false) or kAutomationProcessNotFound. With `askUser` an undecided
    // permission shows the system prompt and the call waits for the answer.
    virtual int determinePermission(const std::string& bundleIdentifier, bool askUser) = 0;
};

}  // namespace norvel2
