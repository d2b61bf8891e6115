// Cost of voice-activity trimming per minute of audio against one direct whisper.cpp detection
// call on the same recording, interleaved in one run. The ratio is what the service adds around
// detection: chunking, segmentation, the keep-speech rule and any copy of the samples.
//
// The model runs for real (whisper.cpp's Silero network) on a generated model that hears
// speech everywhere; its cost does not depend on its weights. "whole" keeps the
// recording as it is (little silence to remove); "trimmed" runs the same network but reports
// the second half of every ten seconds as silence, so the service writes the kept speech.
//
// A single pass of each side is noise on a shared machine (two sides doing the same work differ
// by ±30 %), so each case runs one untimed warm-up pass of every side and then several
// repetitions, each running every side once in a rotating order. The figures are medians over the
// repetitions: ratioCpu is the median of the repetitions' service ÷ direct ratios; ratioCpuMin
// the ratio of each side's fastest repetition (the least disturbed).
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"
#include "Norvel2Engine/VoiceActivity/VoiceActivityTrimmer.h"
#include "TemporaryFolder.h"
#include "TestModels/SileroVadTestModel.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace norvel2;

namespace {

constexpr std::size_t kSamplesPerMinute = 16000 * 60;

const std::filesystem::path& modelFolder() {
    static const test::TemporaryFolder created("vad-benchmark");  // removed at exit
    static const std::filesystem::path folder = [] {
        auto path = created / "vad-models";
        std::filesystem::create_directories(path);
        writeSileroVadModel(path / SileroVadModel::kSileroModelFileName, {.decision = SpeechDecision::alwaysSpeech});
        return path;
    }();
    return folder;
}

std::vector<float> recording(std::size_t minutes) {
    std::mt19937 generator(11);
    std::uniform_real_distribution<float> value(-0.3f, 0.3f);
    std::vector<float> samples(minutes * kSamplesPerMinute);
    for (auto& s : samples) s = value(generator);
    return samples;
}

// The service writes two diagnostic lines per recording; keep them out of the report.
class QuietStandardError {
public:
    QuietStandardError() : saved_(::dup(STDERR_FILENO)) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ~QuietStandardError() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

// Runs the real network and reports silence for the second half of every ten seconds.
class HalfSilentModel final : public SpeechProbabilityModel {
public:
    explicit HalfSilentModel(std::unique_ptr<SpeechProbabilityModel> detector) : detector_(std::move(detector)) {}
    void resetStream() override {
        detector_->resetStream();
        chunk_ = 0;
    }
    float processChunk(std::span<const float> chunk) override {
        const float heard = detector_->processChunk(chunk);
        const std::size_t second = (chunk_++ * kVadChunkSize / kVadSampleRate) % 10;
        return second < 5 ? heard : 0.0f;
    }

private:
    std::unique_ptr<SpeechProbabilityModel> detector_;
    std::size_t chunk_ = 0;
};

// A whisper.cpp detection context created as the Silero model creates its own.
class DirectDetection {
public:
    DirectDetection() {
        silenceSpeechLibraryLogs();
        whisper_vad_context_params params = whisper_vad_default_context_params();
        params.n_threads = 1;
        params.use_gpu = false;
        context_ = whisper_vad_init_from_file_with_params(
            (modelFolder() / SileroVadModel::kSileroModelFileName).c_str(), params);
    }
    ~DirectDetection() {
        if (context_) whisper_vad_free(context_);
    }
    DirectDetection(const DirectDetection&) = delete;
    DirectDetection& operator=(const DirectDetection&) = delete;

    bool detect(const std::vector<float>& samples) {
        return context_ && whisper_vad_detect_speech(context_, samples.data(), static_cast<int>(samples.size())) &&
               whisper_vad_n_probs(context_) > 0;
    }

private:
    whisper_vad_context* context_ = nullptr;
};

// Wall time and this thread's CPU time (user and system, page faults included). Detection runs
// on the calling thread (one ggml thread), so CPU time is the measure that a loaded machine's
// preemption does not distort; wall time is reported beside it.
struct Cost {
    double wallSeconds = 0;
    double cpuSeconds = 0;
};

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

template <typename Work>
bool timed(Cost& cost, Work&& work) {
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    const bool done = work();
    cost.cpuSeconds += threadCpuSeconds() - cpuStart;
    cost.wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return done;
}

void BM_VoiceActivityAgainstDirectDetection(benchmark::State& state) {
    const auto minutes = static_cast<std::size_t>(state.range(0));
    const bool trimmed = state.range(1) != 0;
    VoiceActivityTrimmer service(modelFolder(), [trimmed](const SpeechProbabilityModelSettings& settings,
                                                          const std::filesystem::path& directory) {
        auto detector = makeSileroVadModel(settings, directory);
        if (!trimmed) return detector;
        return std::unique_ptr<SpeechProbabilityModel>(std::make_unique<HalfSilentModel>(std::move(detector)));
    });
    DirectDetection direct;
    const std::unique_ptr<SpeechProbabilityModel> chunked = makeSileroVadModel({}, modelFolder());
    const std::vector<float> samples = recording(minutes);
    auto cancellation = std::make_shared<Cancellation>();
    QuietStandardError quiet;
    service.process(std::vector<float>(samples.begin(), samples.begin() + 4096), cancellation);  // load once

    const auto runService = [&] {
        const auto outcome = service.process(samples, cancellation);
        const std::vector<float>& kept = outcome.samplesFor(samples);
        benchmark::DoNotOptimize(kept.data());
        return !outcome.unavailable && (trimmed ? kept.size() < samples.size() : kept.size() == samples.size());
    };
    const auto runDirect = [&] { return direct.detect(samples); };
    // The model's own chunk-by-chunk calls, without the trimming around them.
    const auto runChunked = [&] {
        chunked->resetStream();
        float highest = 0;
        for (std::size_t first = 0; first < samples.size(); first += kVadChunkSize) {
            const std::size_t count = std::min(kVadChunkSize, samples.size() - first);
            highest = std::max(highest, chunked->processChunk(std::span(samples).subspan(first, count)));
        }
        benchmark::DoNotOptimize(highest);
        return true;
    };

    // One untimed pass of each first, so no side pays for first-use costs the others skip.
    if (!(runService() && runDirect() && runChunked())) {
        state.SkipWithError("the service or the direct detection did not do its work");
        return;
    }
    std::vector<Cost> serviceCosts, directCosts, chunkedCosts;
    std::size_t rotation = 0;
    for (auto _ : state) {
        Cost service, direct, chunked;
        bool ok = true;
        // Each side in each position in turn: whatever the previous side left behind (freed
        // memory, caches) falls on every side alike over the repetitions.
        for (std::size_t step = 0; step < 3 && ok; ++step) {
            switch ((rotation + step) % 3) {
                case 0:
                    ok = timed(service, runService);
                    break;
                case 1:
                    ok = timed(direct, runDirect);
                    break;
                default:
                    ok = timed(chunked, runChunked);
                    break;
            }
        }
        ++rotation;
        if (!ok) {
            state.SkipWithError("the service or the direct detection did not do its work");
            return;
        }
        serviceCosts.push_back(service);
        directCosts.push_back(direct);
        chunkedCosts.push_back(chunked);
    }
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    const auto perMinute = [&](const std::vector<Cost>& costs) {
        std::vector<double> values;
        for (const Cost& cost : costs) values.push_back(cost.cpuSeconds * 1000 / static_cast<double>(minutes));
        return values;
    };
    const auto ratios = [&](const std::vector<Cost>& a, const std::vector<Cost>& b, bool wall) {
        std::vector<double> values;
        for (std::size_t i = 0; i < a.size(); ++i) {
            values.push_back(wall ? ratio(a[i].wallSeconds, b[i].wallSeconds)
                                  : ratio(a[i].cpuSeconds, b[i].cpuSeconds));
        }
        return values;
    };
    const std::vector<double> serviceMs = perMinute(serviceCosts);
    const std::vector<double> directMs = perMinute(directCosts);
    state.counters["serviceCpuMsPerMin"] = median(serviceMs);
    state.counters["directCpuMsPerMin"] = median(directMs);
    state.counters["ratioCpu"] = median(ratios(serviceCosts, directCosts, false));
    state.counters["ratioCpuMin"] = ratio(*std::min_element(serviceMs.begin(), serviceMs.end()),
                                          *std::min_element(directMs.begin(), directMs.end()));
    state.counters["ratioWall"] = median(ratios(serviceCosts, directCosts, true));
    state.counters["chunkedToDirectCpu"] = median(ratios(chunkedCosts, directCosts, false));
}

}  // namespace

// Repetitions per case: enough for a median. The long recording's sides run for seconds each, long
// enough for the machine's load to change under one of them, so it gets as many as the 5-minute
// case (about two minutes for it alone).
BENCHMARK(BM_VoiceActivityAgainstDirectDetection)
    ->ArgNames({"minutes", "trimmed"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_VoiceActivityAgainstDirectDetection)
    ->ArgNames({"minutes", "trimmed"})
    ->Args({5, 0})
    ->Args({5, 1})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_VoiceActivityAgainstDirectDetection)
    ->ArgNames({"minutes", "trimmed"})
    ->Args({30, 0})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(modelFolder().parent_path());
    return 0;
}
