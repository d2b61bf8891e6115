#include "Norvel2Helper/SystemErrors.h"

namespace norvel2 {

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
            return {"CAPTURE_FAILED", "Aufnahme im Helfer nicht möglich."};
    }
    return {"UNSUPPORTED_COMMAND", "Unbekannter Helferauftrag."};
}

SystemErrorKind systemErrorKind(const std::exception_ptr&, SystemErrorKind work) { return work; }

}  // namespace norvel2
