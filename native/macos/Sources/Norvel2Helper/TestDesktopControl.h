#pragma once

// Test hook: a test or script drives the simulated desktop of a running helper from outside.
// Only the process that starts the helper can switch it on, by naming in the environment
// variable below a socket path that does not exist yet; the helper then listens there
// (owner-only permissions) for one JSON object per line (a line holding a NUL byte is refused
// whole) and answers one per line, each client on a thread of its own (up to 16 at once; more
// are told so and let go, as is a client the process has no thread, memory or descriptor for:
// "TEST_DESKTOP_CONTROL_CLIENT_REFUSED" is written and the others are still served). No
// contract message can reach it. Numbers must be integers within
// their field's range (latencies 0 to one day).
//
// Commands ("command" and its fields; every answer has "ok", and "error" when it is false):
//   "launchApplication" {"name", "bundleId"?, "pid"?}    -> {"pid"}: in front
//   "addTextField" {"pid", "text"?}                      -> {"field"}: a window with a focused field
//   "pressKey" / "releaseKey" / "typeKey" {"keyCode"}    -> {"delivered"}
//   "fieldText" {"field"}                                -> {"text"}
//   "pasteboardText"                                     -> {"text"?}
//   "log" {"concept"?}                                   -> {"entries": [text]}
//   "disableTaps" {"reason"?: "timeout" | "userInput", "times"?: 0 to 1000} -> {}
//   "pasteReadDelay" {"pid", "ms"?}                      -> {}: the application reads the pasteboard that
//                                                           long after Command-V; never without "ms"
//   "setMicrophoneAuthorization" {"status": "notDetermined" | "granted" | "denied"} -> {}
//   "answerMicrophoneRequest" {"granted"}                -> {"answered": a prompt was open}
//   "feedMicrophone" {"wav", "device"?, "asFastAsPossible"?} -> {}: a mono 16 kHz 16-bit PCM WAV (all the
//                                                           microphone delivers) reaches the microphone,
//                                                           paced like speech unless asked; only a
//                                                           regular file of bounded size is read
//   context reads, browsers and the output volume: see TestDesktopContextCommands.h
// Clipboard and paste stagings, one line each (TestDesktopPasteCommands.h; pids default as said,
// "ms" are milliseconds on the desktop's clock):
//   "pasteboardWrite" {"text", "pid"?}            -> {"changeCount"}: another application copies the
//                                                    text (a foreign change); by default the one in
//                                                    front, else pid 1
//   "clipboardManager" {"reads", "pid"?}          -> {"text"?}: a reading application (pid 1 unless
//                                                    given) reads the plain text, asking a lazily
//                                                    provided item as a paste would: "now"; or as
//                                                    soon as anyone else writes, before that write
//                                                    returns: "nextChange" (once), "everyChange";
//                                                    "never" stops it
//   "pasteboardRefusesWrites" {"refuses"}          -> {}: the helper's writes and copies are refused
//   "accessibilityTrust" {"trusted"}               -> {}
//   "secureInput" {"on", "holder"?, "holderPid"?}  -> {"holderPid"?}: secure keyboard entry; "holder"
//                                                    names an application started in the background
//                                                    to hold it
//   "addFields" {"pid", "fields": [{"text"?, "secure"?, "ignoresWrites"?}], "title"?, "focus"?}
//                                                  -> {"fields": [field]}: one window with these text
//                                                    fields in Tab order, field "focus" (0) focused;
//                                                    "secure" makes a password field, "ignoresWrites"
//                                                    one that ignores accessibility writes (a paste
//                                                    then takes the clipboard)
//   "focusedField" {"pid"}                         -> {"field"?}: the application's focused element now
//   "secureField" {"field", "afterTextChange"?}    -> {}: the field becomes a password field, now or
//                                                    when its text next changes
//   "busyField" {"field", "ms"?, "afterTextChange"?, "busy"?}
//                                                  -> {}: reads of the field answer "cannot complete",
//                                                    for "ms" or until "busy": false; with
//                                                    "afterTextChange" from its next text change on
// Applications running before the helper starts, and the pasteboard record: TestDesktopSetup.h.

#include <memory>
#include <string>

#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

namespace norvel2 {

inline constexpr const char* testDesktopControlVariable = "NORVEL2_TEST_DESKTOP_CONTROL";

class TestDesktopControl {
public:
    // Listens on `socketPath` on a thread of its own. Throws std::system_error when the socket
    // cannot be made (the path exists already, the folder is not writable).
    TestDesktopControl(std::shared_ptr<SimulatedDesktop> desktop, const std::string& socketPath);
    // Throws the constructor's std::system_error for a path no socket address can hold.
    static void checkSocketPath(const std::string& socketPath);
    ~TestDesktopControl();

    TestDesktopControl(const TestDesktopControl&) = delete;
    TestDesktopControl& operator=(const TestDesktopControl&) = delete;

    // Removes the socket's path; any thread, also at the process's end while clients are
    // still connected.
    void removeSocket() noexcept;

    // One command, as the socket would answer it (the test's own seam).
    std::string answer(const std::string& line);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace norvel2
