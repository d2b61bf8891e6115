#pragma once

// What a speech model needs of memory, worked out from its dimensions the way the libraries
// allocate (whisper.cpp 1.9.1 and its parakeet library), so a model is weighed before the
// kernel can end the helper for it. Two needs, checked at two points of a load:
//   load                what the load itself makes resident: the weights, the caches the
//                       library zeroes, the schedulers' bookkeeping; weighed before the library
//                       sees the file;
//   firstTranscription  what the first transcription makes resident on top: the compute
//                       buffers the library allocates at load and first writes in a decode (their
//                       sizes are read from its log, SpeechLibraryComputeBuffers), the CPU
//                       backend's work buffer, the decoder's logits, the spectrogram's padding
//                       and the self-attention cache a decode that falls back to sampling
//                       rebuilds larger; weighed after the library allocated and before "ready".
// Each is a MemoryNeed: `resident` for the machine and a cgroup, `mapped` for the process
// limits, which also count buffers never touched and the compute threads' stacks.

#include "Norvel2Platform/Process/MemoryCeiling.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace norvel2 {

struct ModelMemoryNeed {
    MemoryNeed load;
    MemoryNeed firstTranscription;
};

// The compute buffers a library reported, bytes by name (SpeechLibraryComputeBuffers::bytes).
using ComputeBufferSizes = std::map<std::string, std::uint64_t>;

// --- whisper.cpp -----------------------------------------------------------------------------

// A Whisper model's header.
struct WhisperDimensions {
    std::int32_t vocabulary, audioContext, audioState, audioHeads, audioLayers;
    std::int32_t textContext, textState, textHeads, textLayers, mels, fileType;
};

// The header at the start of a checked Whisper model image; none when the bytes hold none.
std::optional<WhisperDimensions> whisperDimensions(std::span<const unsigned char> leadingStructure);

// How an engine decodes with whisper.cpp, as far as memory goes.
struct WhisperDecoding {
    // The most prompt tokens the engine passes; the library keeps at most half its text context
    // of them, its previous-text marker included.
    int promptTokens;
    // best_of: the decoders a decode runs once it falls back to sampling.
    int decoders;
    int threads;
};

// `weightBytes`: the numbers the checked structure counts (ModelStructureReader::skippedBytes).
MemoryNeed whisperLoadNeed(const WhisperDimensions& model, std::uint64_t weightBytes);
MemoryNeed whisperFirstTranscriptionNeed(const WhisperDimensions& model, const WhisperDecoding& decoding,
                                         const ComputeBufferSizes& computeBuffers);

// The compute buffers whisper.cpp 1.9.1 reports when it makes a model's state.
inline constexpr const char* whisperComputeBufferNames[] = {"conv", "encode", "cross", "decode"};

// --- parakeet --------------------------------------------------------------------------------

// A Parakeet model's header.
struct ParakeetDimensions {
    std::int32_t vocabulary, audioContext, state, heads, layers, mels, fileType, fftSize;
    std::int32_t subsampling, subsamplingChannels, convolutionKernel, predictionWidth, predictionLayers;
    std::int32_t durations, maxTokensPerStep;
};

std::optional<ParakeetDimensions> parakeetDimensions(std::span<const unsigned char> leadingStructure);

MemoryNeed parakeetLoadNeed(const ParakeetDimensions& model, std::uint64_t weightBytes);
// The library makes a decoding state for every decode and frees it after: this is what each
// one makes resident, the first as every later one.
MemoryNeed parakeetDecodeNeed(const ParakeetDimensions& model, int threads, const ComputeBufferSizes& computeBuffers);

// The compute buffers the parakeet library reports when it makes a decoding state.
inline constexpr const char* parakeetComputeBufferNames[] = {"encode", "decode"};

}  // namespace norvel2
