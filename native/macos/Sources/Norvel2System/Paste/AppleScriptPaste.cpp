/*
 * Builds an AppleScript that has System Events type Command-V only while the process with the
 * target PID is frontmost. `send` runs it through `Automation` and maps the result to an
 * `Outcome`, and `name` gives each `Outcome` a fixed string.
 */
#include "Norvel2System/Paste/AppleScriptPaste.h"

namespace norvel2::AppleScriptPaste {

std::string script(pid_t targetPID) {
    // The script checks the front process and types in one run, so focus that moved to another app
    // returns false instead of pasting there. The one-second timeout bounds how long the
    // synchronous run can block.
    return "with timeout of 1 seconds\n"
           "    tell application id \"com.apple.systemevents\"\n"
           "        set frontProcess to first application process whose frontmost is true\n"
           "        if unix id of frontProcess is not " +
           std::to_string(targetPID) +
           " then return false\n"
           "        keystroke \"v\" using command down\n"
           "        return true\n"
           "    end tell\n"
           "end timeout";
}

Outcome send(Automation& automation, pid_t targetPID) {
    // A PID of zero or below names no single process, so no script is run.
    if (targetPID <= 0) return Outcome::notSent;
    const AutomationResult r = automation.run(script(targetPID));
    if (!r.compiled) return Outcome::notSent;
    if (r.failed && r.errorNumber)
        return *r.errorNumber == kAutomationNotPermitted ? Outcome::denied : Outcome::uncertain;
    if (r.value) {
        const uint32_t type = r.value->typeCode;
        if (type == kDescriptorTypeBoolean || type == kDescriptorTypeTrue || type == kDescriptorTypeFalse) {
            // A boolean descriptor with no decoded value falls back on its type code: true-type
            // gives true, while false-type and plain boolean give false.
            const bool value = r.value->booleanValue.value_or(type == kDescriptorTypeTrue);
            return value ? Outcome::sent : Outcome::notSent;
        }
    }
    // A failure without an error number, or a result that is not boolean, lands here.
    return Outcome::uncertain;
}

const char* name(Outcome outcome) {
    switch (outcome) {
        case Outcome::sent:
            return "sent";
        case Outcome::notSent:
            return "notSent";
        case Outcome::denied:
            return "denied";
        case Outcome::uncertain:
            return "uncertain";
    }
    // Reached only for a value outside the four enumerators.
    return "uncertain";
}

}  // namespace norvel2::AppleScriptPaste
