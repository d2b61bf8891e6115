#pragma once

namespace norvel2 {

// Drops every log line of whisper.cpp, parakeet and ggml, which otherwise go to standard error
// and would mix with the helpers' own diagnostic lines. Call once before the first library call;
// calling again is harmless.
void silenceSpeechLibraryLogs() noexcept;

}  // namespace norvel2
