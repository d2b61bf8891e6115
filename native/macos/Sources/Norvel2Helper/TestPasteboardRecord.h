#pragma once

// Test hook: the simulated desktop dies with the helper, so a test that wants to know what the
// pasteboard held when the process ended names a file in the environment variable below. Every
// change of the simulated pasteboard is appended to it at once, one JSON object per line, in one
// write each: {"changeCount", "text"?: the plain text stored on the first item that has one,
// "lazy"?: true when that text is only provided on request}. The last line is what the
// pasteboard held at the end, however the process ended.

#include <string>

#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

namespace norvel2 {

inline constexpr const char* testPasteboardRecordVariable = "NORVEL2_TEST_PASTEBOARD_RECORD";

// False when the file cannot be opened for appending.
bool recordPasteboardChanges(SimulatedDesktop& desktop, const std::string& path);

}  // namespace norvel2
