#pragma once

// Test hook: what the process that starts the helper prepares on its simulated desktop before
// the helper starts, through the environment (the test desktop control, TestDesktopControl.h,
// reaches the running desktop). Nothing of it is reachable through contract messages.
//
//   NORVEL2_TEST_PASTEBOARD_RECORD=<path>  every pasteboard change is appended to a new file
//       there (owner-only; an existing path is refused), one JSON line per change written
//       before the change's call returns (format in SimulatedPasteboard.h), so the pasteboard's
//       last state can be read after the helper has ended, however it ended.

#include <optional>
#include <string>

#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

namespace norvel2 {

inline constexpr const char* testPasteboardRecordVariable = "NORVEL2_TEST_PASTEBOARD_RECORD";

// Applies what the environment asks for; the diagnostic line of the first thing that cannot
// be done ("TEST_DESKTOP_SETUP_FAILED:<variable>:<why>"), none when all went well.
std::optional<std::string> prepareTestDesktop(SimulatedDesktop& desktop);

}  // namespace norvel2
