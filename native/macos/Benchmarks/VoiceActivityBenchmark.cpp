// Cost of voice-activity trimming per minute of audio, for recordings of 1, 5 and 30 minutes.
// The detector runs for real (whisper.cpp's Silero network) on a generated model that hears
// speech everywhere, so the whole recording passes through detection, segmentation and the
// keep-speech rule. The detector's cost does not depend on its weights.
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/VoiceActivity/SileroVoiceDetector.h"
#include "Norvel2Engine/VoiceActivity/VadService.h"
#include "TemporaryFolder.h"
#include "TestModels/SileroVadTestModel.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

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
        writeSileroVadModel(path / SileroVoiceDetector::kSileroModelFileName,
                            {.decision = SpeechDecision::alwaysSpeech});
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

void BM_VoiceActivityTrimming(benchmark::State& state) {
    const auto minutes = static_cast<std::size_t>(state.range(0));
    VadService service(modelFolder());
    const std::vector<float> samples = recording(minutes);
    auto cancellation = std::make_shared<Cancellation>();
    QuietStandardError quiet;
    service.process(std::vector<float>(samples.begin(), samples.begin() + 4096), cancellation);  // load once
    for (auto _ : state) {
        auto outcome = service.process(samples, cancellation);
        if (outcome.unavailable || outcome.samples.size() != samples.size()) {
            state.SkipWithError("the detector did not keep the recording");
            break;
        }
        benchmark::DoNotOptimize(outcome.samples.data());
    }
    state.counters["minutes"] = static_cast<double>(minutes);
    // Seconds of work per minute of audio: flat across lengths when the cost is linear.
    state.counters["secondsPerAudioMinute"] = benchmark::Counter(
        static_cast<double>(minutes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples.size()));
}

}  // namespace

BENCHMARK(BM_VoiceActivityTrimming)->Arg(1)->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(modelFolder().parent_path());
    return 0;
}
