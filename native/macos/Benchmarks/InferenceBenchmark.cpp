// The inference helper as the main process sees it: time from spawn to "hello", a "Ping"
// round trip, and what a "Transcribe" round trip costs beyond the engine's own work on the
// same recording and model.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>

#include "HelperProcess.h"
#include "InferenceTestSupport.h"
#include "Norvel2Engine/Audio/AudioReader.h"
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "Norvel2Engine/SpeechLibraryLog.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

void BM_SpawnToHello(benchmark::State& state) {
    ProfileFolder folder;
    for (auto _ : state) {
        auto helper = startHelper(folder);
        if (readHello(helper).empty()) state.SkipWithError("no hello");
        state.PauseTiming();
        helper.closeInput();
        helper.waitExit();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SpawnToHello)->Unit(benchmark::kMillisecond);

void BM_PingRoundTrip(benchmark::State& state) {
    ProfileFolder folder;
    auto helper = startHelper(folder);
    const auto id = readHello(helper);
    int64_t sequence = 0;
    for (auto _ : state) {
        helper.send(id, "Ping", {{"sequence", ++sequence}}, "p");
        if (!helper.nextFrame()) state.SkipWithError("no reply");
    }
    helper.closeInput();
    helper.waitExit();
}
BENCHMARK(BM_PingRoundTrip)->Unit(benchmark::kMicrosecond);

// Seconds of audio given by the argument; the tiny generated model keeps the engine's own
// share small, so the service's cost stands out.
void BM_EngineAlone(benchmark::State& state) {
    silenceSpeechLibraryLogs();
    ProfileFolder folder;
    const auto session = newSessionID();
    const auto path = folder.writeRecording(session, static_cast<std::size_t>(state.range(0)) * 16000);
    EngineRegistry registry(folder.profile());
    registry.load(EngineKind::whisperCpp, tinyWhisperModel().string());
    for (auto _ : state) {
        // What the service does per request besides the frames: read the file, then recognise.
        const auto samples = readAudio(path.string(), folder.audio());
        auto result = registry.transcribe(samples, std::nullopt, {}, false, std::make_shared<Cancellation>());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_EngineAlone)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_TranscribeThroughHelper(benchmark::State& state) {
    ProfileFolder folder;
    const auto session = newSessionID();
    const auto path = folder.writeRecording(session, static_cast<std::size_t>(state.range(0)) * 16000);
    auto helper = startHelper(folder);
    const auto id = readHello(helper);
    helper.send(id, "LoadModel", {{"modelId", "m"}, {"engine", "whisperCpp"}, {"path", tinyWhisperModel().string()}},
                "l");
    helper.frameOfType("ModelProgress");
    helper.frameOfType("ModelProgress");
    for (auto _ : state) {
        helper.send(id, "Transcribe", {{"sessionId", session}, {"audioPath", path.string()}}, "t");
        auto result = helper.nextFrame(std::chrono::seconds(120));
        if (!result || (*result)["messageType"] != "TranscriptionResult") state.SkipWithError("no result");
    }
    helper.closeInput();
    helper.waitExit();
}
BENCHMARK(BM_TranscribeThroughHelper)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvel2::test

BENCHMARK_MAIN();
