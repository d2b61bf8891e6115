#include "Norvel2Engine/SpeechLibraryLog.h"

#include "Norvel2Platform/Diagnostics/Diagnostics.h"

#include <ggml.h>
#include <parakeet.h>
#include <whisper.h>

#include <chrono>
#include <string>

namespace norvel2 {

namespace {

void dropLogLine(ggml_log_level, const char*, void*) {}

// ggml aborts the process once this returns; the line must be out by then.
void reportLibraryAbort(const char* message) {
    try {
        writeDiagnosticLine("SPEECH_LIBRARY_ABORTED:" + diagnosticLineText(message ? message : ""));
    } catch (...) {
        writeDiagnosticLine("SPEECH_LIBRARY_ABORTED");
    }
    drainDiagnosticLines();
}

}  // namespace

void silenceSpeechLibraryLogs() noexcept {
    static const bool silenced = [] {
        // Each library keeps its own sink (ggml's also covers its CPU backend).
        ggml_log_set(dropLogLine, nullptr);
        whisper_log_set(dropLogLine, nullptr);
        parakeet_log_set(dropLogLine, nullptr);
        ggml_set_abort_callback(reportLibraryAbort);
        return true;
    }();
    (void)silenced;
}

}  // namespace norvel2
