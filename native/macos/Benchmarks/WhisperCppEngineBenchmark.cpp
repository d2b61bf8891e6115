// The whisper.cpp engine against a direct whisper_full call with the same parameters, on the
// same generated production-size model and the same audio, in one run. The ratio of the two
// is the engine's overhead.
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Engine/WhisperCpp/WhisperCppEngine.h"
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

struct Fixture {
    test::TemporaryFolder folder{"whisper-benchmark"};
    fs::path model;
    std::unique_ptr<WhisperCppEngine> engine;
    std::unique_ptr<EngineRegistry> registry;
    whisper_context* direct = nullptr;

    Fixture() {
        silenceSpeechLibraryLogs();
        model = folder / "production.bin";
        // The production dimensions with weights that end every decode at once: the time is
        // the encoder's, as it is for most of a real transcription.
        WhisperModelOptions options = WhisperModelOptions::production();
        options.behaviour = WhisperBehaviour::silent;
        writeWhisperModel(model, options);

        engine = std::make_unique<WhisperCppEngine>();
        engine->load(model.string());
        registry = std::make_unique<EngineRegistry>(folder / "profile", EngineComponents{});
        registry->load(EngineKind::whisperCpp, model.string());
        whisper_context_params params = whisper_context_default_params();
        params.flash_attn = true;
        direct = whisper_init_from_file_with_params(model.c_str(), params);
        if (!direct) std::abort();
    }
    ~Fixture() {
        whisper_free(direct);
        registry.reset();
        engine.reset();
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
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
    Fixture& f = fixture();
    const std::vector<float> samples = audio(static_cast<int>(state.range(0)));
    // What the engine sets, written out by hand.
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = decodingThreadCount(std::thread::hardware_concurrency());
    params.translate = false;
    params.no_context = true;
    params.print_special = params.print_progress = params.print_realtime = params.print_timestamps = false;
    params.language = "en";
    for (auto _ : state) {
        const int status = whisper_full(f.direct, params, samples.data(), static_cast<int>(samples.size()));
        std::string text;
        for (int i = 0; i < whisper_full_n_segments(f.direct); ++i) text += whisper_full_get_segment_text(f.direct, i);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(text);
    }
}

void BM_EngineTranscribe(benchmark::State& state) {
    Fixture& f = fixture();
    const std::vector<float> samples = audio(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string text = f.engine->transcribe(samples, "en", {}, std::make_shared<Cancellation>());
        benchmark::DoNotOptimize(text);
    }
}

void BM_RegistryTranscribe(benchmark::State& state) {
    Fixture& f = fixture();
    const std::vector<float> samples = audio(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        EngineResult result = f.registry->transcribe(samples, "en", {}, false, std::make_shared<Cancellation>());
        benchmark::DoNotOptimize(result);
    }
}

BENCHMARK(BM_DirectWhisperFull)->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_EngineTranscribe)->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_RegistryTranscribe)->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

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
