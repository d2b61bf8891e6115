/*
 * Answers two fixed questions about each message type: which of the four directions it may travel
 * (route) and whether it must carry a request id (requiresRequestID). Both functions are plain
 * switches over MessageType with no shared state.
 */
#include "Norvel2Contract/MessageType.h"

namespace norvel2 {

MessageRoute route(MessageType type) noexcept {
    using enum MessageType;
    // This switch has no default label, so a compiler warning for unhandled enumerators can flag a
    // new MessageType that is missing here.
    switch (type) {
        case loadModel:
        case unloadModel:
        case prepareVocabulary:
        case transcribe:
        case cancelTranscription:
        case processText:
        case cancelTextProcessing:
        case queryTextProcessing:
            // Commands that only the inference helper serves.
            return {.mainToInference = true};

        case clockSync:
        case clockSyncApply:
        case queryReady:
        case shutdown:
            // Sent by main to both helpers.
            return {.mainToInference = true, .mainToSystem = true};

        case ping:
            // Ping alone may travel in all four directions.
            return {.mainToInference = true, .mainToSystem = true, .inferenceToMain = true, .systemToMain = true};

        case updateHotkeyConfig:
        case updateDictationState:
        case captureTarget:
        case readCorrectionField:
        case getBrowserAccess:
        case setBrowserAccess:
        case captureBrowserURL:
        case captureBrowserContent:
        case captureScreenText:
        case captureScreenshot:
        case extractContextNames:
        case cancelContextNames:
        case pasteText:
        case cancelPaste:
        case checkStaleKeys:
        case copyText:
        case releaseTarget:
        case getPermissions:
        case requestPermissions:
        case getSystemHotkeys:
        case getKeyNames:
        case getOutputVolume:
        case setOutputVolume:
        case prepareCapture:
        case startCapture:
        case stopCapture:
        case cancelCapture:
        case captureKeepAlive:
            // Commands that main sends only to the system helper.
            return {.mainToSystem = true};

        case hello:
        case heartbeat:
        case isReady:
        case clockSyncReply:
        case ack:
        case error:
            // Messages that either helper may send back to main.
            return {.inferenceToMain = true, .systemToMain = true};

        case modelProgress:
        case transcriptionResult:
        case textProcessingAvailability:
        case textProcessingResult:
            return {.inferenceToMain = true};

        case helperState:
        case micSituation:
        case keyEvent:
        case staleKeys:
        case targetCaptured:
        case correctionFieldRead:
        case browserAccess:
        case browserURLCaptured:
        case browserContentCaptured:
        case screenTextCaptured:
        case screenshotCaptured:
        case contextNamesExtracted:
        case pasteOutcome:
        case pasteBlocked:
        case dictatedTextVerification:
        case permissions:
        case systemHotkeys:
        case keyNames:
        case outputVolume:
        case captureStarted:
        case captureBlock:
        case captureFailed:
            return {.systemToMain = true};

        case activateWindow:
        case collectGarbage:
        case garbageCollected:
            // No helper sends or serves these three, so every flag stays false.
            return {};
    }
    // Reached only for a value outside the enumerators, which gets an empty route.
    return {};
}

bool requiresRequestID(MessageType type) noexcept {
    using enum MessageType;
    // Unlike route, this switch has a default, so any type not listed, including a newly added
    // one, requires a request id.
    switch (type) {
        case hello:
        case isReady:
        case ping:
        case error:
        case keyEvent:
        case helperState:
        case micSituation:
        case pasteOutcome:
        case pasteBlocked:
        case dictatedTextVerification:
        case captureBlock:
        case captureFailed:
        case heartbeat:
            // These are the 13 types that may omit the id.
            return false;
        default:
            return true;
    }
}

}  // namespace norvel2
