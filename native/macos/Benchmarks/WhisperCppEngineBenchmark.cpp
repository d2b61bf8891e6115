// The whisper.cpp engine against a direct whisper_full call with the same parameters, on the
// same generated model and the same audio, in one run. The ratio of the two is the engine's
// overhead. Arguments: model (0 production size, 1 the main job's tiny one), seconds of audio,
// and for the direct call its threads (0: what the engine's rule gives).
//
// Run under `taskset -c 0,1` to see a process allowed two of the machine's cores: the engine
// sizes its threads from the processors it may use, and BM_EngineTranscribeCountingTheMachine
// shows what it did when it counted the machine's (threads that wait for each other).
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Engine/WhisperCpp/WhisperCppEngine.h"
#include "Norvel2Platform/Process/UsableProcessors.h"
#include "TemporaryFolder.h"
#include "TestModels/WhisperTestModel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <whisper.h>

namespace {

namespace fs = std::filesystem;
using namespace norvel2;

// One generated model, loaded into the engine, a registry and a bare whisper.cpp context.
struct LoadedModel {
    fs::path path;
    std::unique_ptr<WhisperCppEngine> engine;
    std::unique_ptr<WhisperCppEngine> engineCountingTheMachine;
    std::unique_ptr<EngineRegistry> registry;
    whisper_context* direct = nullptr;

    LoadedModel(const test::TemporaryFolder& folder, const std::string& name, const WhisperModelOptions& options)
        : path(folder / name) {
        writeWhisperModel(path, options);
        engine = std::make_unique<WhisperCppEngine>();
        engine->load(path.string());
        engineCountingTheMachine =
            std::make_unique<WhisperCppEngine>(WhisperLibrary::real(), std::thread::hardware_concurrency());
        engineCountingTheMachine->load(path.string());
        registry = std::make_unique<EngineRegistry>(folder / ("profile-" + name), EngineComponents{});
        registry->load(EngineKind::whisperCpp, path.string());
        whisper_context_params params = whisper_context_default_params();
        params.flash_attn = true;
        direct = whisper_init_from_file_with_params(path.c_str(), params);
        if (!direct) std::abort();
    }
    ~LoadedModel() { whisper_free(direct); }
};

struct Fixture {
    test::TemporaryFolder folder{"whisper-benchmark"};
    std::vector<std::unique_ptr<LoadedModel>> models;

    Fixture() {
        silenceSpeechLibraryLogs();
        // The production dimensions with weights that end every decode at once: the time is
        // the encoder's, as it is for most of a real transcription.
        WhisperModelOptions production = WhisperModelOptions::production();
        production.behaviour = WhisperBehaviour::silent;
        models.push_back(std::make_unique<LoadedModel>(folder, "production.bin", production));
        // The generator's default model, which scripts/main-job transcribes with.
        models.push_back(std::make_unique<LoadedModel>(folder, "tiny.bin", WhisperModelOptions{}));
    }
};

LoadedModel& model(const benchmark::State& state) {
    static Fixture instance;
    return *instance.models.at(static_cast<size_t>(state.range(0)));
}

std::vector<float> audio(int seconds) {
    std::vector<float> samples(static_cast<size_t>(seconds) * 16000);
    uint32_t noise = 7;
    for (size_t i = 0; i < samples.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        samples[i] = 0.2f * std::sin(static_cast<float>(i) * 0.1727f) +
                     0.05f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
    }
    return samples;
}

void BM_DirectWhisperFull(benchmark::State& state) {
    LoadedModel& m = model(state);
    const std::vector<float> samples = audio(static_cast<int>(state.range(1)));
    // What the engine sets, written out by hand.
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads =
        state.range(2) > 0 ? static_cast<int>(state.range(2)) : decodingThreadCount(usableProcessorCount());
    params.translate = false;
    params.no_context = true;
    params.print_special = params.print_progress = params.print_realtime = params.print_timestamps = false;
    params.language = "en";
    for (auto _ : state) {
        const int status = whisper_full(m.direct, params, samples.data(), static_cast<int>(samples.size()));
        std::string text;
        for (int i = 0; i < whisper_full_n_segments(m.direct); ++i) text += whisper_full_get_segment_text(m.direct, i);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(text);
    }
    state.counters["decodeThreads"] = params.n_threads;
}

void transcribeWith(benchmark::State& state, WhisperCppEngine& engine) {
    const std::vector<float> samples = audio(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        std::string text = engine.transcribe(samples, "en", {}, std::make_shared<Cancellation>());
        benchmark::DoNotOptimize(text);
    }
}

void BM_EngineTranscribe(benchmark::State& state) { transcribeWith(state, *model(state).engine); }

void BM_EngineTranscribeCountingTheMachine(benchmark::State& state) {
    transcribeWith(state, *model(state).engineCountingTheMachine);
}

void BM_RegistryTranscribe(benchmark::State& state) {
    LoadedModel& m = model(state);
    const std::vector<float> samples = audio(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        EngineResult result = m.registry->transcribe(samples, "en", {}, false, std::make_shared<Cancellation>());
        benchmark::DoNotOptimize(result);
    }
}

constexpr int production = 0;
constexpr int tiny = 1;

BENCHMARK(BM_DirectWhisperFull)
    ->Args({production, 5, 0})
    ->Args({production, 30, 0})
    ->Args({tiny, 3, 0})
    ->Args({tiny, 3, 1})
    ->Args({tiny, 3, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_EngineTranscribe)
    ->Args({production, 5})
    ->Args({production, 30})
    ->Args({tiny, 3})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_EngineTranscribeCountingTheMachine)
    ->Args({production, 5})
    ->Args({tiny, 3})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_RegistryTranscribe)
    ->Args({production, 5})
    ->Args({production, 30})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);

}  // namespace

// Repetitions run interleaved in random order, so that both sides see the same machine load.
int main(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave.data());
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
