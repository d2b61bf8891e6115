#pragma once

#include <sys/types.h>

#include <string>

#include "Norvel2Platform/Automation/Automation.h"

namespace norvel2 {

// Command-V sent through System Events, for targets that ignore synthetic key events.
namespace AppleScriptPaste {

enum class Outcome { sent, notSent, denied, uncertain };

// The script: System Events types Command-V only while `targetPID` is the front process.
std::string script(pid_t targetPID);

// Runs the script synchronously (its own timeout is one second).
Outcome send(Automation& automation, pid_t targetPID);

const char* name(Outcome outcome);

}  // namespace AppleScriptPaste

}  // namespace norvel2
