#pragma once

namespace norvel2 {

// Keeps whisper.cpp, parakeet and ggml off standard error, where they would mix with the
// helpers' own diagnostic lines: every log line of theirs is dropped, and when ggml aborts the
// process (a failed assertion) it leaves the one line "SPEECH_LIBRARY_ABORTED:<its message>"
// instead of its own report, which starts a debugger against the process to print a backtrace
// and holds the end up for a second or more. CheckedModelLoad calls it before any model reaches
// a library, so the helpers need no call of their own; code that calls a library without a
// checked load first (tests, tools) calls it before. The sinks are set by the first call only,
// so a later one cannot race a library thread that logs meanwhile.
void silenceSpeechLibraryLogs() noexcept;

}  // namespace norvel2
