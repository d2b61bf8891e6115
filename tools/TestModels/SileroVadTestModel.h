// Test models for whisper.cpp's Silero voice-activity loader (whisper_vad_init_*).
// Include as "TestModels/SileroVadTestModel.h" (include root: tools/; link Norvel2TestModels).
//
// whisper.cpp builds the detector's graph with fixed widths (a 258-row STFT basis, encoder
// channels 129-128-64-64-128, a 128-wide LSTM), so only the weights vary, not the dimensions;
// a model is about 0.9 MB.
#pragma once

#include "TestModels/GgmlModelFile.h"

#include <cstdint>
#include <filesystem>

namespace norvel2 {

enum class SpeechDecision {
    random,        // random weights: arbitrary probabilities
    alwaysSpeech,  // chosen weights: every chunk's speech probability is 1
    neverSpeech,   // chosen weights: every chunk's speech probability is 0
};

struct SileroVadModelOptions {
    uint64_t seed = 1;
    SpeechDecision decision = SpeechDecision::random;
    int32_t windowSamples = 512;  // samples per chunk at 16 kHz
    int32_t contextSamples = 64;
};

// Writes the model to path (replacing any file there). Throws TestModelError.
void writeSileroVadModel(const std::filesystem::path& path, const SileroVadModelOptions& options = {});

}  // namespace norvel2
