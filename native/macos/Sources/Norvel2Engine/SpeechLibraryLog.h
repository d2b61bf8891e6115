#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace norvel2 {

// Keeps whisper.cpp, parakeet and ggml off standard error, where they would mix with the
// helpers' own diagnostic lines: no log line of theirs is written, and when ggml aborts the
// process (a failed assertion) it leaves the one line "SPEECH_LIBRARY_ABORTED:<its message>"
// instead of its own report, which starts a debugger against the process to print a backtrace
// and holds the end up for a second or more. CheckedModelLoad calls it before any model reaches
// a library, so the helpers need no call of their own; code that calls a library without a
// checked load first (tests, tools) calls it before. The sinks are set by the first call only,
// so a later one cannot race a library thread that logs meanwhile.
void silenceSpeechLibraryLogs() noexcept;

// The compute buffers a library reports while it makes a model's decoding state on this thread.
// The libraries allocate them then and first write them during a decode, and tell their sizes
// only in their log ("<function>: compute buffer (encode) =  12.34 MB"), so those lines are read
// while one of these lives on the thread that loads; every other line is still dropped. Needs
// silenceSpeechLibraryLogs to have run. Not thread-safe; one at a time per thread.
class SpeechLibraryComputeBuffers {
public:
    SpeechLibraryComputeBuffers();
    ~SpeechLibraryComputeBuffers();
    SpeechLibraryComputeBuffers(const SpeechLibraryComputeBuffers&) = delete;
    SpeechLibraryComputeBuffers& operator=(const SpeechLibraryComputeBuffers&) = delete;

    // Bytes by the name in the line's parentheses ("conv", "encode", ...), at least what the
    // library allocated (it writes 10^6 bytes to two decimals). A name reported again (another
    // state made) adds up.
    const std::map<std::string, std::uint64_t>& bytes() const { return bytes_; }

    // For the log sink: notes the buffer `line` reports, if it reports one.
    void note(const char* line);

private:
    SpeechLibraryComputeBuffers* outer_;
    std::map<std::string, std::uint64_t> bytes_;
};

}  // namespace norvel2
