#include "Norvel2Engine/SpeechLibraryLog.h"

#include <ggml.h>
#include <parakeet.h>
#include <whisper.h>

namespace norvel2 {

namespace {

void dropLogLine(ggml_log_level, const char*, void*) {}

}  // namespace

void silenceSpeechLibraryLogs() noexcept {
    // Each library keeps its own sink (ggml's also covers its CPU backend).
    ggml_log_set(dropLogLine, nullptr);
    whisper_log_set(dropLogLine, nullptr);
    parakeet_log_set(dropLogLine, nullptr);
}

}  // namespace norvel2
