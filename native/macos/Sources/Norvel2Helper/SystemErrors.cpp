/*
 * Maps each SystemErrorKind to the wire code and German user message the main process receives.
 * Several capture kinds share one message, so the main process can tell them apart only by their
 * codes.
 */
#include "Norvel2Helper/SystemErrors.h"

namespace norvel2 {

namespace {

// Shared by four capture kinds: whatever kept a capture from starting, the user sees this one
// message, and only the code differs.
constexpr std::string_view captureUnavailable = "Aufnahme im Helfer nicht möglich.";

}  // namespace

WireError systemWireError(SystemErrorKind kind) {
    switch (kind) {
        case SystemErrorKind::unsupportedCommand:
            return {"UNSUPPORTED_COMMAND", "Unbekannter Helferauftrag."};
        case SystemErrorKind::pasteBusy:
            return {"PASTE_BUSY", "Einfügen ist bereits aktiv."};
        case SystemErrorKind::clipboardWriteFailed:
            return {"CLIPBOARD_WRITE_FAILED", "Zwischenablage nicht verfügbar."};
        case SystemErrorKind::outputVolumeUnavailable:
            return {"OUTPUT_VOLUME_UNAVAILABLE", "Systemlautstärke konnte nicht geändert werden."};
        case SystemErrorKind::browserAccessFailed:
            return {"BROWSER_ACCESS_FAILED", "Browser-Freigabe konnte nicht geändert werden."};
        case SystemErrorKind::captureFailed:
            return {"CAPTURE_FAILED", captureUnavailable};
        case SystemErrorKind::microphoneNotAuthorized:
            return {"MICROPHONE_NOT_AUTHORIZED", captureUnavailable};
        case SystemErrorKind::captureDeviceUnmatched:
            return {"CAPTURE_DEVICE_UNMATCHED", captureUnavailable};
        case SystemErrorKind::captureBusy:
            return {"CAPTURE_BUSY", captureUnavailable};
        case SystemErrorKind::captureCancelled:
            return {"CAPTURE_CANCELLED", "Aufnahme abgebrochen."};
        case SystemErrorKind::captureLost:
            // This reuses the code "CAPTURE_FAILED" with its own message, so the code alone does
            // not tell a capture lost while running from one that failed.
            return {"CAPTURE_FAILED", "Aufnahme fehlgeschlagen."};
    }
    // Reached when `kind` matches no case above, such as an integer cast into the enum. It is
    // answered like an unknown helper command.
    return {"UNSUPPORTED_COMMAND", "Unbekannter Helferauftrag."};
}

}  // namespace norvel2
