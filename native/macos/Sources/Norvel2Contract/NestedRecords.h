/*
 * Declares the nested records that payload records contain, each listing its JSON keys through a
 * visitFields template that the codec in JSONCoding.h walks for both decoding and encoding. A
 * field's C++ type picks its codec. A std::optional makes a key optional and reads null as absent,
 * a plain member makes the key required, and value-set types from the contract namespace decode by
 * raw value. Decoding stops at the first failing field, so visit order decides which failure is
 * reported. Encoded key order follows nlohmann's object ordering instead.
 */
#pragma once

// The nested objects of payloads. Fields are declared in alphabetical order of field name
// (ignoring case); a std::optional field is an optional key, any other field is required.
// The records are looser than the schema (no lengths, ranges or status-dependent keys);
// the schema check decides what crosses the wire.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Norvel2Contract/JSONCoding.h"
#include "Norvel2Contract/ValueSet.h"

namespace norvel2 {

// The captured application of "TargetCaptured".
struct App {
    // bundleId may be missing or null, and both decode to an empty optional; name is required.
    std::optional<std::string> bundleID{};
    std::string name{};

    // Self is deduced as App or const App, so one function serves decoding, which writes the
    // members, and encoding, which reads them.
    template <class Self, class Visitor>
    static void visitFields(Self& self, Visitor&& visit) {
        visit("bundleId", self.bundleID);
        visit("name", self.name);
    }
    // Memberwise equality, which also compares whether each optional is engaged.
    bool operator==(const App&) const = default;
};

// One row of "BrowserAccess".
struct Schema25 {
    // Value-set members decode from their raw string; a string outside the set fails decoding.
    contract::Schema24 browserID{};
    contract::Configuration configuration{};
    std::string name{};
    contract::BrowserStatus status{};

    template <class Self, class Visitor>
    static void visitFields(Self& self, Visitor&& visit) {
        visit("browserId", self.browserID);
        visit("configuration", self.configuration);
        visit("name", self.name);
        visit("status", self.status);
    }
    bool operator==(const Schema25&) const = default;
};

// The context switches of "CaptureTarget".
struct ContextCaptureOptions {
    std::optional<bool> application{};
    std::optional<bool> axTreeNames{};
    std::optional<bool> clipboard{};
    // The three plain bools are required keys: a missing key throws keyNotFound and a null throws
    // valueNotFound. The false here only matters before decoding overwrites it.
    bool cursorPosition = false;
    bool enabled = false;
    std::optional<bool> inputField{};
    std::optional<bool> ocrFallback{};
    std::optional<bool> screenOCR{};
    std::optional<bool> screenshot{};
    bool selectedText = false;
    std::optional<bool> url{};

    template <class Self, class Visitor>
    static void visitFields(Self& self, Visitor&& visit) {
        visit("application", self.application);
        visit("axTreeNames", self.axTreeNames);
        visit("clipboard", self.clipboard);
        visit("cursorPosition", self.cursorPosition);
        visit("enabled", self.enabled);
        visit("inputField", self.inputField);
        visit("ocrFallback", self.ocrFallback);
        visit("screenOCR", self.screenOCR);
        visit("screenshot", self.screenshot);
        visit("selectedText", self.selectedText);
        visit("url", self.url);
    }
    bool operator==(const ContextCaptureOptions&) const = default;
};

// The timings of "TranscriptionResult", in milliseconds.
struct Durations {
    // Any JSON number decodes, so an integer 12 reads as 12.0; encoding writes 12.0 back as "12".
    double audioMS = 0;
    double inferenceMS = 0;

    template <class Self, class Visitor>
    static void visitFields(Self& self, Visitor&& visit) {
        visit("audioMs", self.audioMS);
        visit("inferenceMs", self.inferenceMS);
    }
    bool operator==(const Durations&) const = default;
};

// The image inside the fast context; `data` is base64.
struct Screenshot {
    // Decoded as any string; nothing here checks that it is base64.
    std::string data{};
    contract::MIMEType mimeType{};

    template <class Self, class Visitor>
    static void visitFields(Self& self, Visitor&& visit) {
        visit("data", self.data);
        visit("mimeType", self.mimeType);
    }
    bool operator==(const Screenshot&) const = default;
};

// The fast context.
struct Schema22 {
    // Every key except status may be left out or sent as null.
    std::optional<std::string> afterCursor{};
    std::optional<std::string> applicationName{};
    std::optional<std::string> axTreeNames{};
    std::optional<std::string> beforeCursor{};
    std::optional<std::string> browserURL{};
    std::optional<std::string> clipboardText{};
    std::optional<std::string> inputFieldText{};
    // An optional nested record: when it is present its own fields are checked, and a failure
    // inside it reports a path such as "screenshot.mimeType".
    std::optional<Screenshot> screenshot{};
    std::optional<std::string> screenText{};
    std::optional<std::string> selectedText{};
    contract::Schema22Status status{};
    std::optional<std::string> windowTitle{};

    template <class Self, class Visitor>
    static void visitFields(Self& self, Visitor&& visit) {
        visit("afterCursor", self.afterCursor);
        visit("applicationName", self.applicationName);
        visit("axTreeNames", self.axTreeNames);
        visit("beforeCursor", self.beforeCursor);
        visit("browserURL", self.browserURL);
        visit("clipboardText", self.clipboardText);
        visit("inputFieldText", self.inputFieldText);
        visit("screenshot", self.screenshot);
        visit("screenText", self.screenText);
        visit("selectedText", self.selectedText);
        visit("status", self.status);
        visit("windowTitle", self.windowTitle);
    }
    bool operator==(const Schema22&) const = default;
};

// The result of "CorrectionFieldRead".
struct Field {
    // Accepts an absent key, null or any finite number.
    std::optional<double> keyboardIdleMS{};
    contract::FieldStatus status{};
    std::optional<std::string> text{};

    template <class Self, class Visitor>
    static void visitFields(Self& self, Visitor&& visit) {
        visit("keyboardIdleMs", self.keyboardIdleMS);
        visit("status", self.status);
        visit("text", self.text);
    }
    bool operator==(const Field&) const = default;
};

// One row of "KeyNames".
struct Schema31 {
    // Decoded as int64, so 65 or 65.0 is accepted; 65.5 fails as dataCorrupted and a string fails
    // as typeMismatch.
    std::int64_t keyCode = 0;
    std::string name{};

    template <class Self, class Visitor>
    static void visitFields(Self& self, Visitor&& visit) {
        visit("keyCode", self.keyCode);
        visit("name", self.name);
    }
    bool operator==(const Schema31&) const = default;
};

// The key-state snapshot of "HelperState"; timestamps are decimal nanoseconds.
struct KeyState {
    std::int64_t cancelCount = 0;
    // Kept as text, so the codec checks only that it is a string, not that it holds digits.
    std::string cancelTimestamp{};
    bool hotkeyDown = false;
    std::string hotkeyTimestamp{};
    // A failing element is reported with its index, as "pressedKeys[2]".
    std::vector<std::int64_t> pressedKeys{};

    template <class Self, class Visitor>
    static void visitFields(Self& self, Visitor&& visit) {
        visit("cancelCount", self.cancelCount);
        visit("cancelTimestamp", self.cancelTimestamp);
        visit("hotkeyDown", self.hotkeyDown);
        visit("hotkeyTimestamp", self.hotkeyTimestamp);
        visit("pressedKeys", self.pressedKeys);
    }
    bool operator==(const KeyState&) const = default;
};

// The permission states of "HelperState".
struct PermissionsClass {
    // All three permission keys are required.
    contract::Schema7 accessibility{};
    contract::Schema7 microphone{};
    contract::Schema7 screenCapture{};

    template <class Self, class Visitor>
    static void visitFields(Self& self, Visitor&& visit) {
        visit("accessibility", self.accessibility);
        visit("microphone", self.microphone);
        visit("screenCapture", self.screenCapture);
    }
    bool operator==(const PermissionsClass&) const = default;
};

// One hotkey shortcut of "UpdateHotkeyConfig".
struct Schema9 {
    contract::Schema10 action{};
    // Optional here, unlike keyCode in Schema30 and Schema31, where it is required.
    std::optional<std::int64_t> keyCode{};
    // A required integer, decoded under the same rules as keyCode.
    std::int64_t modifiers = 0;
    contract::Trigger trigger{};

    template <class Self, class Visitor>
    static void visitFields(Self& self, Visitor&& visit) {
        visit("action", self.action);
        visit("keyCode", self.keyCode);
        visit("modifiers", self.modifiers);
        visit("trigger", self.trigger);
    }
    bool operator==(const Schema9&) const = default;
};

// One system hotkey of "SystemHotkeys".
struct Schema30 {
    std::int64_t keyCode = 0;
    std::int64_t modifiers = 0;

    template <class Self, class Visitor>
    static void visitFields(Self& self, Visitor&& visit) {
        visit("keyCode", self.keyCode);
        visit("modifiers", self.modifiers);
    }
    bool operator==(const Schema30&) const = default;
};

// Readable names for the records and value sets the schema leaves unnamed.
using HotkeyShortcut = Schema9;
using SystemHotkey = Schema30;
using KeyName = Schema31;
using FastContext = Schema22;
using FastContextStatus = contract::Schema22Status;
using BrowserAccessRow = Schema25;
using PermissionState = contract::Schema7;
using ShortcutAction = contract::Schema10;
using PermissionKind = contract::Schema33;
using BrowserID = contract::Schema24;

}  // namespace norvel2
