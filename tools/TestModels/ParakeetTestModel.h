// Test models for whisper.cpp's Parakeet TDT loader (parakeet.h).
// Include as "TestModels/ParakeetTestModel.h" (include root: tools/; link Norvel2TestModels).
//
// The defaults give a tiny model (tens of KB) with a small SentencePiece-style vocabulary:
// "<unk>", "<s>", "</s>", then "▁" + a letter and the bare letters a..z as far as the
// vocabulary size allows.
#pragma once

#include "TestModels/GgmlModelFile.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace norvel2 {

enum class ParakeetBehaviour {
    random,        // random weights: arbitrary tokens, or none
    silent,        // chosen weights: always the blank token, so every transcription is empty
    repeatsToken,  // chosen weights: emits repeatedToken, then skips the longest duration, throughout
};

struct ParakeetModelOptions {
    int32_t vocabularySize = 32;  // without the blank token, which the library adds
    int32_t audioContext = 3200;  // mel frames the encoder takes at once
    int32_t state = 16;
    int32_t heads = 2;
    int32_t layers = 1;
    int32_t melCount = 16;  // a multiple of subsamplingFactor
    int32_t fftSize = 64;
    int32_t subsamplingFactor = 8;  // three stride-2 stages
    int32_t subsamplingChannels = 4;
    int32_t convolutionKernel = 3;
    int32_t predictionWidth = 8;
    int32_t predictionLayers = 1;
    std::vector<uint32_t> durations = {0, 1, 2, 3, 4};
    int32_t maxTokensPerStep = 5;
    uint64_t seed = 1;
    ParakeetBehaviour behaviour = ParakeetBehaviour::random;
    int32_t repeatedToken = 3;   // "▁a" in the default vocabulary
    bool halfPrecision = false;  // 16-bit matrices, as the converted published models have
    // Every tensor's data left as a hole in the file: a model of any size that takes almost no
    // disk, for tests of models too large to load. Its weights read as zeros.
    bool hollow = false;

    // The dimensions of the 0.6-billion-parameter TDT model (8,192 tokens, 24 conformer layers of
    // width 1024, 128 mels) with random 16-bit weights, for benchmarks: a file of about 1.2 GB.
    static ParakeetModelOptions production();

    // The widest model the helper's check accepts, 32 conformer layers in 32-bit weights, hollow:
    // about 0.8 TB of weights in a file that takes little disk, for tests of models too large for
    // the machine.
    static ParakeetModelOptions beyondAnyMachine();
};

// Writes the model to path (replacing any file there). Throws TestModelError.
void writeParakeetModel(const std::filesystem::path& path, const ParakeetModelOptions& options = {});

// The vocabulary writeParakeetModel writes for a given size.
std::vector<std::string> parakeetTestVocabulary(int32_t vocabularySize);

}  // namespace norvel2
