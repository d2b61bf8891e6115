#include "Norvel2Engine/SpeechLibraryLog.h"

#include "Norvel2Platform/Diagnostics/Diagnostics.h"

#include <ggml.h>
#include <parakeet.h>
#include <whisper.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace norvel2 {

namespace {

thread_local SpeechLibraryComputeBuffers* listening = nullptr;

// Only a listening load reads a line; nothing reaches standard error.
void routeLogLine(ggml_log_level, const char* text, void*) {
    if (listening != nullptr && text != nullptr) listening->note(text);
}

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
        ggml_log_set(routeLogLine, nullptr);
        whisper_log_set(routeLogLine, nullptr);
        parakeet_log_set(routeLogLine, nullptr);
        ggml_set_abort_callback(reportLibraryAbort);
        return true;
    }();
    (void)silenced;
}

SpeechLibraryComputeBuffers::SpeechLibraryComputeBuffers() : outer_(listening) { listening = this; }

SpeechLibraryComputeBuffers::~SpeechLibraryComputeBuffers() { listening = outer_; }

void SpeechLibraryComputeBuffers::note(const char* line) {
    static constexpr char marker[] = "compute buffer (";
    const char* start = std::strstr(line, marker);
    if (start == nullptr) return;
    start += sizeof marker - 1;
    const char* close = std::strchr(start, ')');
    if (close == nullptr) return;
    const char* equals = std::strchr(close, '=');
    if (equals == nullptr) return;
    char* end = nullptr;
    const double megabytes = std::strtod(equals + 1, &end);
    if (end == equals + 1 || !std::isfinite(megabytes) || megabytes < 0 || std::strncmp(end, " MB", 3) != 0) return;
    // Printed rounded to the nearest 10^4 bytes: half of that more is at least the size.
    const auto size = static_cast<std::uint64_t>(std::ceil((megabytes + 0.005) * 1e6));
    bytes_[std::string(start, close)] += size;
}

}  // namespace norvel2
