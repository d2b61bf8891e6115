#pragma once

// The closed sets of wire strings used in payloads, in namespace `contract` so that the
// system code can use plain names (`Kind`, `State`) for its own types. Members are declared in alphabetical
// order of member name; each has exactly one raw value. A string outside a set decodes to
// nothing (and fails the decode of whatever holds it); an enumerator outside its set, which
// only a cast can make, cannot be encoded.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Norvel2Contract/JSONCoding.h"

namespace norvel2 {

// ValueSetTraits<E>::name (the type's name in messages) and ::rawValues (indexed by enumerator).
template <class E>
struct ValueSetTraits;

template <class E>
concept ValueSet = requires {
    ValueSetTraits<E>::name;
    ValueSetTraits<E>::rawValues;
};

// The wire string of a member; empty for a value outside the set.
template <ValueSet E>
constexpr std::string_view rawValue(E member) noexcept {
    const auto index = static_cast<std::size_t>(member);
    const auto& values = ValueSetTraits<E>::rawValues;
    return index < values.size() ? values[index] : std::string_view{};
}

// Exact, case-sensitive lookup; nothing for a string outside the set.
template <ValueSet E>
constexpr std::optional<E> fromRawValue(std::string_view raw) noexcept {
    const auto& values = ValueSetTraits<E>::rawValues;
    for (std::size_t index = 0; index < values.size(); ++index) {
        if (values[index] == raw) return static_cast<E>(index);
    }
    return std::nullopt;
}

template <ValueSet E>
struct JSONCodec<E> {
    static E decode(const nlohmann::json& value) {
        if (!value.is_string()) coding::throwTypeMismatch("string", value);
        const auto& raw = value.get_ref<const std::string&>();
        if (auto member = fromRawValue<E>(raw)) return *member;
        throw DecodingError(
            DecodingError::Kind::dataCorrupted,
            "Cannot initialize " + std::string(ValueSetTraits<E>::name) + " from invalid String value " + raw);
    }
    static nlohmann::json encode(E member) {
        const auto raw = rawValue(member);
        if (raw.empty()) {
            throw EncodingError("Invalid " + std::string(ValueSetTraits<E>::name) + " value " +
                                std::to_string(static_cast<long long>(member)));
        }
        return std::string(raw);
    }
};

#define NORVEL2_VALUE_SET_TRAITS(Type, ...)                                               \
    template <>                                                                           \
    struct ValueSetTraits<contract::Type> {                                               \
        static constexpr std::string_view name = #Type;                                   \
        static constexpr auto rawValues = std::to_array<std::string_view>({__VA_ARGS__}); \
    }

namespace contract {

// Permission state.
enum class Schema7 { denied, granted, notDetermined, unavailable };

// Browser access configuration ("uia" belongs to another platform).
enum class Configuration { automatic, manual, uia };

// Browser access status.
enum class BrowserStatus { allowed, browserSettingMissing, noOpenPage, notAllowed, unknown };

enum class CaptureFailure { captureFailed, deviceDisconnected, mainUnavailable };

// Speech engine kind.
enum class InferenceEngine { parakeet, sibilo, whisperCpp };

enum class MIMEType { imageJPEG, imagePNG };

// Fast-context status.
enum class Schema22Status { available, denied, empty, protected_, unavailable };

// Correction-field status.
enum class FieldStatus { available, focusChanged, protected_, unavailable };

// Key event kind.
enum class Kind { down, flags, up };

// Hotkey mode.
enum class Mode { pushToTalk, toggle };

// Permission kind.
enum class Schema33 { accessibility, microphone, screenCapture };

enum class Platform { darwin, win32 };

// Post-paste verification result.
enum class Result { confirmed, mismatch, unobserved };

// Paste routing.
enum class Routing { currentForeground, recordingTarget };

// Hotkey action.
enum class Schema10 { cancel, history, mode, record, repaste };

// Shortcut trigger.
enum class Trigger { key, modifiers };

// Paste stage.
enum class Stage { clipboard, direct, typing };

// Model state.
enum class State { loading, ready, unloaded };

// Browser id (the ".exe" names belong to another platform).
enum class Schema24 {
    chromeExe,
    comAppleSafari,
    comBraveBrowser,
    comGoogleChrome,
    comGoogleChromeCanary,
    comMicrosoftEdgemac,
    comOperasoftwareOpera,
    comVivaldiVivaldi,
    companyThebrowserBrowser,
    firefoxExe,
    msedgeExe,
    orgChromiumChromium,
};

// Why a paste was blocked or a verification failed; one set for both messages.
enum class Reason {
    cancelled,
    fieldUnavailable,
    integrityLevel,
    noEditableField,
    ownWindow,
    permissionDenied,
    secureInput,
    targetChanged,
    targetExited,
    targetReplaced,
    targetUnreachable,
    textMissing,
};

// The request confirmed by "Ack".
enum class Command {
    activateWindow,
    cancelCapture,
    cancelContextNames,
    cancelPaste,
    cancelTextProcessing,
    cancelTranscription,
    captureKeepAlive,
    checkStaleKeys,
    clockSyncApply,
    copyText,
    prepareCapture,
    prepareVocabulary,
    releaseTarget,
    shutdown,
    stopCapture,
    unloadModel,
    updateDictationState,
    updateHotkeyConfig,
};

}  // namespace contract

NORVEL2_VALUE_SET_TRAITS(Schema7, "denied", "granted", "notDetermined", "unavailable");
NORVEL2_VALUE_SET_TRAITS(Configuration, "automatic", "manual", "uia");
NORVEL2_VALUE_SET_TRAITS(BrowserStatus, "allowed", "browserSettingMissing", "noOpenPage", "notAllowed", "unknown");
NORVEL2_VALUE_SET_TRAITS(CaptureFailure, "CAPTURE_FAILED", "DEVICE_DISCONNECTED", "MAIN_UNAVAILABLE");
NORVEL2_VALUE_SET_TRAITS(InferenceEngine, "parakeet", "sibilo", "whisperCpp");
NORVEL2_VALUE_SET_TRAITS(MIMEType, "image/jpeg", "image/png");
NORVEL2_VALUE_SET_TRAITS(Schema22Status, "available", "denied", "empty", "protected", "unavailable");
NORVEL2_VALUE_SET_TRAITS(FieldStatus, "available", "focusChanged", "protected", "unavailable");
NORVEL2_VALUE_SET_TRAITS(Kind, "down", "flags", "up");
NORVEL2_VALUE_SET_TRAITS(Mode, "pushToTalk", "toggle");
NORVEL2_VALUE_SET_TRAITS(Schema33, "accessibility", "microphone", "screenCapture");
NORVEL2_VALUE_SET_TRAITS(Platform, "darwin", "win32");
NORVEL2_VALUE_SET_TRAITS(Result, "confirmed", "mismatch", "unobserved");
NORVEL2_VALUE_SET_TRAITS(Routing, "currentForeground", "recordingTarget");
NORVEL2_VALUE_SET_TRAITS(Schema10, "cancel", "history", "mode", "record", "repaste");
NORVEL2_VALUE_SET_TRAITS(Trigger, "key", "modifiers");
NORVEL2_VALUE_SET_TRAITS(Stage, "clipboard", "direct", "typing");
NORVEL2_VALUE_SET_TRAITS(State, "loading", "ready", "unloaded");
NORVEL2_VALUE_SET_TRAITS(Schema24, "chrome.exe", "com.apple.Safari", "com.brave.Browser", "com.google.Chrome",
                         "com.google.Chrome.canary", "com.microsoft.edgemac", "com.operasoftware.Opera",
                         "com.vivaldi.Vivaldi", "company.thebrowser.Browser", "firefox.exe", "msedge.exe",
                         "org.chromium.Chromium");
NORVEL2_VALUE_SET_TRAITS(Reason, "cancelled", "fieldUnavailable", "integrityLevel", "noEditableField", "ownWindow",
                         "permissionDenied", "secureInput", "targetChanged", "targetExited", "targetReplaced",
                         "targetUnreachable", "textMissing");
NORVEL2_VALUE_SET_TRAITS(Command, "ActivateWindow", "CancelCapture", "CancelContextNames", "CancelPaste",
                         "CancelTextProcessing", "CancelTranscription", "CaptureKeepAlive", "CheckStaleKeys",
                         "ClockSyncApply", "CopyText", "PrepareCapture", "PrepareVocabulary", "ReleaseTarget",
                         "Shutdown", "StopCapture", "UnloadModel", "UpdateDictationState", "UpdateHotkeyConfig");

#undef NORVEL2_VALUE_SET_TRAITS

}  // namespace norvel2
