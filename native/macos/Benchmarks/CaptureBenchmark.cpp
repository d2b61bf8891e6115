// Microphone capture: how far ahead of real time the per-buffer work runs on the capture
// sample queue. Items are samples; "xRealTime" is seconds of 16 kHz audio handled per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ForwardingSystemSink.h"
#include "Norvel2Platform/Audio/SimulatedAudio.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"
#include "Norvel2System/Capture/CaptureProcessor.h"
#include "Norvel2System/Capture/CaptureSamples.h"
#include "Norvel2System/Capture/NativeCapture.h"

namespace {

using namespace norvel2;

// Builds interleaved frames at 16 kHz: a 220 Hz sine of amplitude 0.3 shaped by the slow envelope
// 0.5 + 0.5·sin(7t), so values stay within ±0.3. Each frame's value is copied into every channel.
std::vector<float> speechLike(std::size_t frames, int channels) {
    std::vector<float> values(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        const float value = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * t) * (0.5f + 0.5f * std::sin(7.0f * t));
        for (int c = 0; c < channels; ++c) values[i * static_cast<std::size_t>(channels) + c] = value;
    }
    return values;
}

void report(benchmark::State& state, std::size_t samplesPerIteration) {
    // Counts frames per iteration, not frames times channels, so stereo runs report the same items
    // as mono ones. xRealTime is a rate: for example, 1000 iterations of 1024 frames are 64 s of
    // audio, and if they take 0.1 s the counter reads 640.
    const double samples = static_cast<double>(state.iterations()) * static_cast<double>(samplesPerIteration);
    state.SetItemsProcessed(static_cast<int64_t>(samples));
    state.counters["xRealTime"] = benchmark::Counter(samples / 16000.0, benchmark::Counter::kIsRate);
}

// Args: frames per buffer, channels, gain control.
void Process(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const auto input = speechLike(frames, channels);
    // A nonzero third argument turns gain control on.
    CaptureProcessor processor(state.range(2) != 0);
    // The processor is built once, outside the loop, so any state it keeps carries from one call
    // to the next.
    for (auto _ : state) benchmark::DoNotOptimize(processor.process(input, channels));
    report(state, frames);
}
BENCHMARK(Process)
    ->ArgNames({"frames", "channels", "agc"})
    ->Args({160, 1, 0})
    ->Args({160, 1, 1})
    ->Args({1024, 1, 0})
    ->Args({1024, 1, 1})
    ->Args({1024, 2, 1})
    ->Args({4096, 1, 1});

void EncodeBlocks(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    // Processing happens once, outside the timed loop, so iterations time only the cutting of
    // samples into blocks.
    const auto samples = CaptureProcessor(false).process(speechLike(count, 1), 1).samples;
    for (auto _ : state) benchmark::DoNotOptimize(CaptureSamples::blocks(samples, "session-1", 1'000'000'000'000));
    report(state, count);
}
BENCHMARK(EncodeBlocks)->ArgName("samples")->Arg(160)->Arg(1024)->Arg(4096)->Arg(16000);

// What the sample path does for one buffer: read the floats, process, cut into blocks.
void SamplePath(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    const auto values = speechLike(frames, 1);
    AudioSampleBuffer buffer;
    // Mono 32-bit float at 16 kHz, matching the generated values, whose bytes are copied raw in
    // machine order.
    buffer.format = AudioStreamDescription{16000, audioFormatFlagIsFloat, 32, 1};
    buffer.data = AudioDataBlock{};
    buffer.data->bytes.resize(values.size() * sizeof(float));
    std::memcpy(buffer.data->bytes.data(), values.data(), buffer.data->bytes.size());
    CaptureProcessor processor(true);
    for (auto _ : state) {
        // The conversion from raw bytes sits inside the timed loop, as it does on the real path.
        const auto floats = CaptureSamples::floats(buffer);
        const auto output = processor.process(floats->values, floats->channels);
        benchmark::DoNotOptimize(CaptureSamples::blocks(output.samples, "session-1", 1'000'000'000'000));
    }
    report(state, frames);
}
BENCHMARK(SamplePath)->ArgName("frames")->Arg(160)->Arg(1024);

// The whole engine on the simulated desktop: ten seconds of speech fed as fast as possible
// through the queues until every block has been emitted.
void EngineThroughput(benchmark::State& state) {
    // 160000 samples at 16 kHz are ten seconds of audio.
    constexpr std::size_t total = 160'000;
    const auto speech = speechLike(total, 1);
    for (auto _ : state) {
        // Each iteration gets a fresh desktop and engine, so their setup and teardown count in the
        // wall-clock time.
        auto desktop = SimulatedDesktop::make();
        auto audio = desktop->component<SimulatedAudio>();
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t blocks = 0;
        bool acknowledged = false;
        // Counts the blocks and sees the acknowledgement; failures are not counted.
        auto sink = std::make_shared<test::ForwardingSystemSink>(
            [&](MessageType type, Schema, const std::optional<std::string>&) {
                // The sink is called from the engine's threads, so the counters are guarded, and
                // every call wakes both waits below so they can recheck their conditions.
                std::lock_guard<std::mutex> guard(mutex);
                if (type == MessageType::captureBlock) ++blocks;
                if (type == MessageType::ack) acknowledged = true;
                changed.notify_all();
            },
            [](SystemErrorKind, const std::optional<std::string>&) {});
        auto capture = NativeCapture::make(sink, {audio, desktop->component<SimulatedPermissions>(), desktop->clock()});
        capture->applyClock(1'000'000'000'000, desktop->now());
        capture->start("s1", "", true, std::nullopt, "start-1");
        while (audio->runningSessions(SimulatedAudio::builtInID) == 0) std::this_thread::yield();
        // Runs only after the spin above has seen a running session on the built-in device; it
        // then pushes all the speech with no real-time pacing, in buffers of the argument's frame
        // count.
        audio->feed(SimulatedAudio::builtInID, speech, SimulatedAudio::Pacing::asFastAsPossible,
                    static_cast<std::size_t>(state.range(0)));
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Done once blocks times frames covers every sample: 160 frames need 1000 blocks, and
            // 1024 frames need 157, since 157·1024 = 160768 ≥ 160000.
            changed.wait(lock, [&] { return blocks * static_cast<std::size_t>(state.range(0)) >= total; });
        }
        // The iteration ends only after the acknowledgement arrives, so the engine has answered
        // the stop before its desktop goes out of scope.
        capture->stop("s1", MessageType::stopCapture, "stop-1", std::nullopt);
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return acknowledged; });
    }
    // Each iteration carries ten seconds of audio, so xRealTime equals 10 divided by the seconds
    // one iteration takes.
    report(state, total);
}
// Wall-clock time is used because the measured work runs on the engine's threads rather than the
// benchmark thread.
BENCHMARK(EngineThroughput)->ArgName("frames")->Arg(160)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
