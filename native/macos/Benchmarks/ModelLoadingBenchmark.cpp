// Loading each kind of model through the engine against loading the same file directly through
// the library, interleaved in one run. The engine checks the file before the library sees it;
// the ratios are what that check and the hand-over cost in time and in peak resident memory.
//
// Each side loads once untimed first, so one-time costs of the library (its CPU backend's
// tables) fall on neither. Every load is timed in this process's CPU time (what a busy machine's
// preemption does not distort) and in wall time; the time ratios are those of the medians of
// each side's times (engine ÷ direct).
// Peak memory is the growth of the resident high-water mark over one load (Linux: reset through
// /proc/self/clear_refs, so it reads 0 elsewhere). Each such load runs in a child process forked
// from the same state, with freed heap memory given back to the system first: measured in this
// process, a load would reuse what the previous one freed and its growth would read near zero
// (or depend on which side ran before it), whatever it allocates.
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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
    double cpuSeconds = 0;
    double pageFaults = 0;
};

long minorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Time of load(); unload() runs after it.
LoadCost timeLoad(const std::function<void()>& load, const std::function<void()>& unload) {
    const long faultsStart = minorFaults();
    const double cpuStart = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    load();
    const auto end = std::chrono::steady_clock::now();
    const double cpuEnd = processCpuSeconds();
    const long faultsEnd = minorFaults();
    unload();
    return {std::chrono::duration<double>(end - start).count(), cpuEnd - cpuStart,
            static_cast<double>(faultsEnd - faultsStart)};
}

// Peak resident growth of load() in a child process; negative when the child failed.
double peakGrowthMiB(const std::function<void()>& load) {
    ::malloc_trim(0);
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long before = statusKiB("VmRSS");
        load();
        const long growth = statusKiB("VmHWM") - before;
        const bool sent = ::write(pipeEnds[1], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    long growth = -1024;
    if (child < 0 || ::read(pipeEnds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = -1024;
    ::close(pipeEnds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return static_cast<double>(growth) / 1024.0;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1) return *middle;
    return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// Loads per side whose peak memory is measured (each in its own child process).
constexpr int kMemorySamples = 3;

// One engine load and one direct load per iteration, alternating which goes first.
void compare(benchmark::State& state, const std::function<void()>& engineLoad,
             const std::function<void()>& engineUnload, const std::function<void()>& directLoad,
             const std::function<void()>& directUnload) {
    timeLoad(engineLoad, engineUnload);
    timeLoad(directLoad, directUnload);
    std::vector<double> engineMs, directMs, engineCpuMs, directCpuMs, engineFaults, directFaults, enginePeak,
        directPeak;
    bool engineFirst = true;
    for (auto _ : state) {
        LoadCost a;
        LoadCost b;
        if (engineFirst) {
            a = timeLoad(engineLoad, engineUnload);
            b = timeLoad(directLoad, directUnload);
        } else {
            b = timeLoad(directLoad, directUnload);
            a = timeLoad(engineLoad, engineUnload);
        }
        engineFirst = !engineFirst;
        engineMs.push_back(a.seconds * 1e3);
        directMs.push_back(b.seconds * 1e3);
        engineCpuMs.push_back(a.cpuSeconds * 1e3);
        directCpuMs.push_back(b.cpuSeconds * 1e3);
        engineFaults.push_back(a.pageFaults);
        directFaults.push_back(b.pageFaults);
    }
    // After the timed loads: a fork leaves this process's pages shared, and the next load here
    // would pay a fault for every page it writes.
    for (int i = 0; i < kMemorySamples; ++i) {
        enginePeak.push_back(peakGrowthMiB(engineLoad));
        directPeak.push_back(peakGrowthMiB(directLoad));
        if (enginePeak.back() < 0 || directPeak.back() < 0) {
            state.SkipWithError("a load measured in a child process failed");
            return;
        }
    }
    state.counters["engine_ms"] = median(engineMs);
    state.counters["direct_ms"] = median(directMs);
    state.counters["engine_cpu_ms"] = median(engineCpuMs);
    state.counters["direct_cpu_ms"] = median(directCpuMs);
    // Medians of each side rather than of the pairs' ratios: whichever loads second in a pair can
    // find memory the first just freed, so pair ratios split by order.
    state.counters["time_ratio"] = ratio(median(engineCpuMs), median(directCpuMs));
    state.counters["wall_ratio"] = ratio(median(engineMs), median(directMs));
    // Page faults are a large part of a load's time on a virtual machine.
    state.counters["engine_faults"] = median(engineFaults);
    state.counters["direct_faults"] = median(directFaults);
    state.counters["engine_peak_MiB"] = median(enginePeak);
    state.counters["direct_peak_MiB"] = median(directPeak);
    state.counters["memory_ratio"] = ratio(median(enginePeak), median(directPeak));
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
    // The generated model has the production model's dimensions (the check accepts no other), so
    // it is as large as the real one (about 0.9 MB); only its weights are made up.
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
    state.counters["model_MiB"] = static_cast<double>(fs::file_size(model)) / (1024.0 * 1024.0);
}

BENCHMARK(WhisperCppEngineLoad)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(SibiloPipelineLoad)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(ParakeetLoad)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(SileroLoad)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
