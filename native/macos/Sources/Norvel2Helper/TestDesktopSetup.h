#pragma once

// Test hook: what the process that starts the helper prepares on its simulated desktop before
// the helper starts, through the environment (the test desktop control, TestDesktopControl.h,
// reaches the running desktop). Nothing of it is reachable through contract messages.
//
//   NORVEL2_TEST_PASTEBOARD_RECORD=<path>  every pasteboard change is appended to a new file
//       there (owner-only; an existing path is refused), one JSON line per change written
//       before the change's call returns (format in SimulatedPasteboard.h), so the pasteboard's
//       last state can be read after the helper has ended, however it ended.
//   NORVEL2_TEST_DESKTOP_APPLICATIONS=<path>  a JSON file holding a list of applications that
//       are running before the helper starts, each {"name", "bundleId"?, "pid"?, "front"?,
//       "fields"?, "focus"?} as the control's "launchApplication" and "addFields" take them (the
//       last one with "front" not false is in front), so a test can pick the pid it passes as
//       --test-target-pid=; the control's "focusedField" finds their fields.
//
// Whatever the environment says, the helper's pasteboard keeps the data a lazy item hands over,
// as the platform's pasteboard does (a second read of the item no longer reaches its provider).

#include <optional>
#include <string>

#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

namespace norvel2 {

inline constexpr const char* testPasteboardRecordVariable = "NORVEL2_TEST_PASTEBOARD_RECORD";
inline constexpr const char* testDesktopApplicationsVariable = "NORVEL2_TEST_DESKTOP_APPLICATIONS";

// Applies what the environment asks for; the diagnostic line of the first thing that cannot
// be done ("TEST_DESKTOP_SETUP_FAILED:<variable>:<why>"), none when all went well.
std::optional<std::string> prepareTestDesktop(SimulatedDesktop& desktop);

}  // namespace norvel2
