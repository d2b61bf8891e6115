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
//
// Every set-up, the control's socket path (TestDesktopControl.h) included, is checked before
// any file is made, so a refusal leaves nothing behind that would stop the next start.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

namespace norvel2 {

inline constexpr const char* testPasteboardRecordVariable = "NORVEL2_TEST_PASTEBOARD_RECORD";
inline constexpr const char* testDesktopApplicationsVariable = "NORVEL2_TEST_DESKTOP_APPLICATIONS";
// Far more than any test stages (50,000 applications with fields take about 5 MiB); the parsed
// list takes several times the file's size in memory.
inline constexpr std::uint64_t maximumTestDesktopApplicationsBytes = 16u << 20;

// The set-up the environment asks for. Main thread, before the helper serves.
class TestDesktopSetup {
public:
    // Reads the environment.
    TestDesktopSetup();

    // Stages the applications on `desktop`, checks that the record's and the control's paths
    // are free, then starts the record. The diagnostic line of the first thing that cannot be
    // done ("TEST_DESKTOP_SETUP_FAILED:<variable>:<why>: <the variable's path>"), none when all
    // went well; after a refusal no file of the set-up exists. A process short of descriptors or
    // memory is no refused set-up: that failure is thrown on, and refuses the start.
    std::optional<std::string> prepare(SimulatedDesktop& desktop);

    // The control's socket path, when the environment names one; the caller makes the socket
    // after `prepare`.
    const std::optional<std::string>& controlPath() const { return controlPath_; }

    // The control's socket could not be made after all (its path was taken since the check):
    // removes the record `prepare` started and answers the diagnostic line, or throws `error` on
    // when it was a shortage, as `prepare` does.
    std::string controlRefused(const std::exception& error);

private:
    std::optional<std::string> applicationsPath_;
    std::optional<std::string> recordPath_;
    std::optional<std::string> controlPath_;
    bool recordStarted_ = false;
};

}  // namespace norvel2
