/*
 * Defines the message-type enumeration, its wire names and the route flags. The enumerators and
 * the rawValues list are kept in the same alphabetical order, so position i of rawValues holds the
 * wire name of enumerator i. This pairing is why the two lists must change together. route and
 * requiresRequestID classify a type by its direction and by whether its request id is required.
 */
#pragma once

// The 76 message types, numbered in alphabetical order of case name (switch tables in the
// helpers index by this number). Wire names are the case names with an upper-case first
// letter, except "hello".

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Norvel2Contract/JSONCoding.h"
#include "Norvel2Contract/ValueSet.h"

namespace norvel2 {

// std::uint8_t holds the 76 values with room to spare. Inserting or reordering an enumerator
// renumbers every one after it, which shifts any switch table indexed by the number.
enum class MessageType : std::uint8_t {
    ack,
    activateWindow,
    browserAccess,
    browserContentCaptured,
    browserURLCaptured,
    cancelCapture,
    cancelContextNames,
    cancelPaste,
    cancelTextProcessing,
    cancelTranscription,
    captureBlock,
    captureBrowserContent,
    captureBrowserURL,
    captureFailed,
    captureKeepAlive,
    captureScreenText,
    captureScreenshot,
    captureStarted,
    captureTarget,
    checkStaleKeys,
    clockSync,
    clockSyncApply,
    clockSyncReply,
    collectGarbage,
    contextNamesExtracted,
    copyText,
    correctionFieldRead,
    dictatedTextVerification,
    error,
    extractContextNames,
    garbageCollected,
    getBrowserAccess,
    getKeyNames,
    getOutputVolume,
    getPermissions,
    getSystemHotkeys,
    heartbeat,
    // This is the one type whose wire name keeps a lower-case first letter; its raw value "hello"
    // sits at the same position, 37.
    hello,
    helperState,
    isReady,
    keyEvent,
    keyNames,
    loadModel,
    micSituation,
    modelProgress,
    outputVolume,
    pasteBlocked,
    pasteOutcome,
    pasteText,
    permissions,
    ping,
    prepareCapture,
    prepareVocabulary,
    processText,
    queryReady,
    queryTextProcessing,
    readCorrectionField,
    releaseTarget,
    requestPermissions,
    screenTextCaptured,
    screenshotCaptured,
    setBrowserAccess,
    setOutputVolume,
    shutdown,
    staleKeys,
    startCapture,
    stopCapture,
    systemHotkeys,
    targetCaptured,
    textProcessingAvailability,
    textProcessingResult,
    transcribe,
    transcriptionResult,
    unloadModel,
    updateDictationState,
    updateHotkeyConfig,
};

// This specialisation gives MessageType its set name and its wire strings.
template <>
struct ValueSetTraits<MessageType> {
    static constexpr std::string_view name = "MessageType";
    // The order must match the enum exactly: each entry is the enumerator at the same index with
    // its first letter raised, except "hello".
    static constexpr auto rawValues = std::to_array<std::string_view>({
        "Ack",
        "ActivateWindow",
        "BrowserAccess",
        "BrowserContentCaptured",
        "BrowserURLCaptured",
        "CancelCapture",
        "CancelContextNames",
        "CancelPaste",
        "CancelTextProcessing",
        "CancelTranscription",
        "CaptureBlock",
        "CaptureBrowserContent",
        "CaptureBrowserURL",
        "CaptureFailed",
        "CaptureKeepAlive",
        "CaptureScreenText",
        "CaptureScreenshot",
        "CaptureStarted",
        "CaptureTarget",
        "CheckStaleKeys",
        "ClockSync",
        "ClockSyncApply",
        "ClockSyncReply",
        "CollectGarbage",
        "ContextNamesExtracted",
        "CopyText",
        "CorrectionFieldRead",
        "DictatedTextVerification",
        "Error",
        "ExtractContextNames",
        "GarbageCollected",
        "GetBrowserAccess",
        "GetKeyNames",
        "GetOutputVolume",
        "GetPermissions",
        "GetSystemHotkeys",
        "Heartbeat",
        "hello",
        "HelperState",
        "IsReady",
        "KeyEvent",
        "KeyNames",
        "LoadModel",
        "MicSituation",
        "ModelProgress",
        "OutputVolume",
        "PasteBlocked",
        "PasteOutcome",
        "PasteText",
        "Permissions",
        "Ping",
        "PrepareCapture",
        "PrepareVocabulary",
        "ProcessText",
        "QueryReady",
        "QueryTextProcessing",
        "ReadCorrectionField",
        "ReleaseTarget",
        "RequestPermissions",
        "ScreenTextCaptured",
        "ScreenshotCaptured",
        "SetBrowserAccess",
        "SetOutputVolume",
        "Shutdown",
        "StaleKeys",
        "StartCapture",
        "StopCapture",
        "SystemHotkeys",
        "TargetCaptured",
        "TextProcessingAvailability",
        "TextProcessingResult",
        "Transcribe",
        "TranscriptionResult",
        "UnloadModel",
        "UpdateDictationState",
        "UpdateHotkeyConfig",
    });
};

inline constexpr std::size_t messageTypeCount = 76;
// Catches a raw-value list that gains or loses an entry. It does not count the enumerators, so an
// added enumerator needs this number and the list updated by hand.
static_assert(ValueSetTraits<MessageType>::rawValues.size() == messageTypeCount);

// Who sends a message and which helper serves it. "Ping" travels both ways; the three
// types that no helper produces or serves have no flag set.
struct MessageRoute {
    // Each flag names one direction, and a type may set several, as Ping sets all four.
    bool mainToInference = false;
    bool mainToSystem = false;
    bool inferenceToMain = false;
    bool systemToMain = false;

    // Memberwise equality over the four flags.
    bool operator==(const MessageRoute&) const = default;
};

// Returns the route for type; a value outside the enumerators gets all flags false.
MessageRoute route(MessageType type) noexcept;

// False for the 13 types whose "requestId" may be absent (spontaneous events, "Ping",
// "IsReady" and "Error").
bool requiresRequestID(MessageType type) noexcept;

}  // namespace norvel2
