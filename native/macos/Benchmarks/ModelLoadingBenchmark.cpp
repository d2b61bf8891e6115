// Loading each kind of model through the engine against loading the same file directly through
// the library, interleaved in one run. The engine checks the file before the library sees it;
// the ratios are what that check and the hand-over cost in time and in peak resident memory.
// Peak memory is measured by resetting the process's high-water mark before each load (Linux:
// /proc/self/clear_refs), so it reads 0 where that is not available.
#include "Norvel2Engine/Parakeet/ParakeetTransducerRecognizer.h"
#include "Norvel2Engine/Sibilo/WhisperCppPipeline.h"
#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"
#include "Norvel2Engine/WhisperCpp/WhisperCppEngine.h"
#include "TemporaryFolder.h"
#include "TestModels/ParakeetTestModel.h"
#include "TestModels/SileroVadTestModel.h"
#include "TestModels/WhisperTestModel.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <parakeet.h>
#include <whisper.h>

namespace {

namespace fs = std::filesystem;
using namespace norvel2;

// Kibibytes of a "Name: value kB" line of /proc/self/status; 0 where there is none.
long statusKiB(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    }
    return 0;
}

struct LoadCost {
    double seconds = 0;
    double peakMiB = 0;
};

// Time and peak resident growth of load(); unload() runs after the peak is read.
LoadCost measure(const std::function<void()>& load, const std::function<void()>& unload) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = statusKiB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    load();
    const auto end = std::chrono::steady_clock::now();
    const long peak = statusKiB("VmHWM");
    unload();
    return {std::chrono::duration<double>(end - start).count(), static_cast<double>(peak - before) / 1024.0};
}

// One engine load and one direct load per iteration, alternating which goes first.
void compare(benchmark::State& state, const std::function<void()>& engineLoad,
             const std::function<void()>& engineUnload, const std::function<void()>& directLoad,
             const std::function<void()>& directUnload) {
    LoadCost engine;
    LoadCost direct;
    double enginePeak = 0;
    double directPeak = 0;
    bool engineFirst = true;
    for (auto _ : state) {
        LoadCost a;
        LoadCost b;
        if (engineFirst) {
            a = measure(engineLoad, engineUnload);
            b = measure(directLoad, directUnload);
        } else {
            b = measure(directLoad, directUnload);
            a = measure(engineLoad, engineUnload);
        }
        engineFirst = !engineFirst;
        engine.seconds += a.seconds;
        direct.seconds += b.seconds;
        enginePeak = std::max(enginePeak, a.peakMiB);
        directPeak = std::max(directPeak, b.peakMiB);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["engine_ms"] = engine.seconds / n * 1e3;
    state.counters["direct_ms"] = direct.seconds / n * 1e3;
    state.counters["time_ratio"] = direct.seconds > 0 ? engine.seconds / direct.seconds : 0;
    state.counters["engine_peak_MiB"] = enginePeak;
    state.counters["direct_peak_MiB"] = directPeak;
    state.counters["memory_ratio"] = directPeak > 0 ? enginePeak / directPeak : 0;
}

void WhisperCppEngineLoad(benchmark::State& state) {
    silenceSpeechLibraryLogs();
    const test::TemporaryFolder folder("load-benchmark");
    const fs::path model = folder.path() / "production.bin";
    writeWhisperModel(model, WhisperModelOptions::production());
    auto engine = std::make_unique<WhisperCppEngine>();
    whisper_context* direct = nullptr;
    compare(
        state, [&] { engine->load(model.string()); }, [&] { engine->unload(); },
        [&] {
            // The parameters the engine loads with.
            whisper_context_params params = whisper_context_default_params();
            params.flash_attn = true;
            direct = whisper_init_from_file_with_params(model.c_str(), params);
            if (!direct) std::abort();
        },
        [&] { whisper_free(direct); });
}

void SibiloPipelineLoad(benchmark::State& state) {
    silenceSpeechLibraryLogs();
    const test::TemporaryFolder folder("load-benchmark");
    writeWhisperModel(folder.path() / WhisperCppPipeline::modelFileName, WhisperModelOptions::production());
    std::shared_ptr<WhisperPipeline> pipeline;
    whisper_context* direct = nullptr;
    compare(
        state, [&] { pipeline = WhisperCppPipeline::load(folder.path().string(), folder.path(), 1); },
        [&] { pipeline.reset(); },
        [&] {
            whisper_context_params params = whisper_context_default_params();
            params.use_gpu = false;
            direct =
                whisper_init_from_file_with_params((folder.path() / WhisperCppPipeline::modelFileName).c_str(), params);
            if (!direct) std::abort();
        },
        [&] { whisper_free(direct); });
}

void ParakeetLoad(benchmark::State& state) {
    silenceSpeechLibraryLogs();
    const test::TemporaryFolder folder("load-benchmark");
    // The production dimensions with a third of the conformer layers (about 0.45 GB): the
    // ratios do not depend on the depth, and the machine is shared.
    ParakeetModelOptions options = ParakeetModelOptions::production();
    options.layers = 8;
    const fs::path weights = folder.path() / ParakeetTransducerRecognizer::weightsFileName;
    writeParakeetModel(weights, options);
    ParakeetModelSet models;
    models.folder = folder.path();
    std::unique_ptr<ParakeetTransducerRecognizer> recognizer;
    parakeet_context* direct = nullptr;
    compare(
        state,
        [&] {
            recognizer = std::make_unique<ParakeetTransducerRecognizer>();
            recognizer->loadModels(models);
        },
        [&] { recognizer.reset(); },
        [&] {
            parakeet_context_params params = parakeet_context_default_params();
            params.use_gpu = false;
            direct = parakeet_init_from_file_with_params_no_state(weights.c_str(), params);
            if (!direct) std::abort();
        },
        [&] { parakeet_free(direct); });
}

void SileroLoad(benchmark::State& state) {
    silenceSpeechLibraryLogs();
    const test::TemporaryFolder folder("load-benchmark");
    const fs::path model = folder.path() / SileroVadModel::kSileroModelFileName;
    writeSileroVadModel(model);
    std::unique_ptr<SileroVadModel> detector;
    whisper_vad_context* direct = nullptr;
    compare(
        state, [&] { detector = SileroVadModel::create({}, folder.path()); }, [&] { detector.reset(); },
        [&] {
            whisper_vad_context_params params = whisper_vad_default_context_params();
            params.n_threads = 1;
            params.use_gpu = false;
            direct = whisper_vad_init_from_file_with_params(model.c_str(), params);
            if (!direct) std::abort();
        },
        [&] { whisper_vad_free(direct); });
}

BENCHMARK(WhisperCppEngineLoad)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(SibiloPipelineLoad)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(ParakeetLoad)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(SileroLoad)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
