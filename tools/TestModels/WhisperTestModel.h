// Test models for whisper.cpp's Whisper loader. Include as "TestModels/WhisperTestModel.h"
// (include root: tools/; link the CMake target Norvel2TestModels).
//
// The default options give a tiny multilingual model (about 1.3 MB, most of it the token
// embedding that the 51,865-token vocabulary requires) that whisper_init_* accepts and
// whisper_full runs in milliseconds. Its words are meaningless; assert on behaviour only.
#pragma once

#include "TestModels/GgmlModelFile.h"

#include <cstdint>
#include <filesystem>

namespace norvel2 {

enum class WhisperBehaviour {
    random,  // random weights; decoding stops after a token or two, giving a short arbitrary text
    silent,  // chosen weights: every decode ends at once, so every transcription is empty
    // Chosen weights: every decode is one word between a first and a last timestamp, the word
    // so unsure at temperature 0 that whisper.cpp falls back to sampling once, with several
    // decoders, and sure at the next temperature; the last timestamp ends the audio. The
    // costliest first transcription a short decode can be. Only the final norm and the token
    // embedding decide it, so a hollow model writes those and decodes so too.
    unsure,
};

struct WhisperModelOptions {
    // 51865 makes the model multilingual (99 language tokens); at least 51864 is needed, as the
    // special tokens sit above 50,000.
    int32_t vocabularySize = 51865;
    // Ordinary tokens written to the file, from the first; whisper.cpp's loader names the
    // missing ones itself, so a model with fewer (at least the 256 single bytes) loads and runs
    // but decodes placeholders where words were. A few hundred make the file small, for tests
    // and fuzz seeds that only load it.
    int32_t writtenTextTokens = 50257;
    int32_t audioContext = 1500;  // encoder positions of one 30-second window
    int32_t state = 8;            // width of encoder and decoder alike
    int32_t audioHeads = 2;
    int32_t audioLayers = 1;
    int32_t textContext = 448;
    int32_t textHeads = 2;
    int32_t textLayers = 1;
    int32_t melCount = 80;
    bool halfPrecision = true;  // 16-bit matrices, as the published models have
    // 4-bit matrices (q4_0, as a quantized published model has; ggml's CPU backend repacks them
    // while it loads on CPUs it has a layout for); the convolutions stay 16-bit. The width must
    // be a multiple of 32. Overrides halfPrecision.
    bool fourBit = false;
    // Every tensor's data left as a hole in the file: a model of any size that takes almost no
    // disk, for tests of models too large to load. Its weights read as zeros.
    bool hollow = false;
    uint64_t seed = 1;
    WhisperBehaviour behaviour = WhisperBehaviour::random;

    // The dimensions of the "base" model (about 74 million parameters) with random weights,
    // for benchmarks.
    static WhisperModelOptions production();

    // The widest model the helper's check accepts, 32 layers each way in 32-bit weights, hollow:
    // about a terabyte of weights in a file that takes about a megabyte of disk, for tests of
    // models too large for the machine.
    static WhisperModelOptions beyondAnyMachine();
};

// Writes the model to path (replacing any file there). Throws TestModelError.
void writeWhisperModel(const std::filesystem::path& path, const WhisperModelOptions& options = {});

}  // namespace norvel2
