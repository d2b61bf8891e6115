// Parakeet decoding speed as a real-time factor (decode seconds per second of audio), for
// recordings of 5, 10 and 30 seconds, on a generated model at the dimensions of the
// production 0.6B TDT model (24 conformer layers of width 1024, 8192 tokens, two LSTM
// layers of width 640). The weights are random, so the decoder emits arbitrary tokens; the
// encoder's cost, which dominates, does not depend on them.
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Parakeet/ParakeetEngine.h"
#include "Norvel2Engine/Parakeet/ParakeetTransducerRecognizer.h"
#include "TemporaryFolder.h"
#include "TestModels/ParakeetTestModel.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace norvel2;

namespace {

ParakeetModelOptions productionDimensions() {
    ParakeetModelOptions options;
    options.vocabularySize = 8192;
    options.audioContext = 3000;  // 30 s of mel frames in one encoder graph
    options.state = 1024;
    options.heads = 8;
    options.layers = 24;
    options.melCount = 128;
    options.fftSize = 512;
    options.subsamplingFactor = 8;
    options.subsamplingChannels = 256;
    options.convolutionKernel = 9;
    options.predictionWidth = 640;
    options.predictionLayers = 2;
    options.durations = {0, 1, 2, 3, 4};
    options.maxTokensPerStep = 10;
    options.behaviour = ParakeetBehaviour::random;
    return options;
}

const std::filesystem::path& modelFolder() {
    static const test::TemporaryFolder created("parakeet-benchmark");  // removed at exit
    static const std::filesystem::path folder = [] {
        const std::filesystem::path& path = created.path();
        for (const char* part :
             {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"})
            std::filesystem::create_directories(path / part);
        const ParakeetModelOptions options = productionDimensions();
        const auto vocabulary = parakeetTestVocabulary(options.vocabularySize);
        nlohmann::json tokens = nlohmann::json::object();
        for (std::size_t i = 0; i < vocabulary.size(); ++i) tokens[std::to_string(i)] = vocabulary[i];
        std::ofstream(path / "parakeet_vocab.json") << tokens.dump();
        writeParakeetModel(path / ParakeetTransducerRecognizer::weightsFileName, options);
        return path;
    }();
    return folder;
}

ParakeetEngine& engine() {
    static ParakeetEngine* loaded = [] {
        auto* e = new ParakeetEngine();
        e->load(modelFolder().string(), std::nullopt, false);
        return e;
    }();
    return *loaded;
}

std::vector<float> recording(std::size_t seconds) {
    std::vector<float> samples(seconds * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.2f * std::sin(0.07f * float(i)) + 0.05f * std::sin(0.83f * float(i));
    return samples;
}

void BM_ParakeetDecode(benchmark::State& state) {
    const std::size_t seconds = static_cast<std::size_t>(state.range(0));
    const std::vector<float> samples = recording(seconds);
    ParakeetEngine& parakeet = engine();
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(parakeet.transcribe(samples, "en", {}, std::make_shared<Cancellation>()));
        } catch (const EngineError& error) {
            if (error.code() != EngineError::noSpeech) throw;  // random weights may emit nothing
        }
    }
    // Real time per second of audio: the real-time factor.
    state.counters["RTF"] = benchmark::Counter(double(seconds) * double(state.iterations()),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_ParakeetDecode)->Arg(5)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
