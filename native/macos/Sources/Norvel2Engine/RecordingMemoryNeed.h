#pragma once

// What transcribing one recording adds to the process, worked out from its sample count before
// any sample is converted, so a recording that cannot fit is refused with its error instead of
// the kernel ending the helper halfway through it. Each engine states what it copies for a
// recording beside its own code; this is the sum and the refusal.

#include "Norvel2Platform/Process/MemoryCeiling.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace norvel2 {

struct RecordingMemoryNeed {
    // The samples as floats, the engine's copies of them and, until the engine's first
    // transcription, the model's working memory.
    MemoryNeed transcription;
    // With voice-activity trimming: the kept copy, the chunk scores and the detector while it is
    // not made yet. Trimming that does not fit is skipped; the transcription goes on without it.
    MemoryNeed trimming;

    MemoryNeed total() const { return transcription + trimming; }
};

// A recording whose transcription needs more memory than can be had now.
class RecordingMemoryError : public std::runtime_error {
public:
    explicit RecordingMemoryError(const MemoryShortage& shortage)
        : std::runtime_error(recordingMemoryShortLine(shortage)), shortage_(shortage) {}
    const MemoryShortage& shortage() const noexcept { return shortage_; }

    // "RECORDING_MEMORY_SHORT:<need MiB>:<can be had MiB>:<bound>", the need rounded up and
    // what can be had rounded down, so the line never shows a need that seems to fit.
    static std::string recordingMemoryShortLine(const MemoryShortage& shortage);

private:
    MemoryShortage shortage_;
};

// `count` values of `bytesEach` bytes, resident as they are written.
MemoryNeed arrayNeed(std::uint64_t count, std::uint64_t bytesEach);

// `count` samples as 32-bit floats.
inline MemoryNeed floatSamplesNeed(std::uint64_t count) { return arrayNeed(count, sizeof(float)); }

}  // namespace norvel2
