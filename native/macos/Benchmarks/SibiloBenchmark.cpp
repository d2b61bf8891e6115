// Costs around the Sibilo pipeline: the text rules on a long transcript, voice chunking of a
// long recording, and one 30-second window on a generated whisper.cpp model.
#include "Norvel2Engine/Sibilo/VoiceChunker.h"
#include "Norvel2Engine/Sibilo/WhisperCppPipeline.h"
#include "Norvel2Engine/Sibilo/WhisperText.h"
#include "TemporaryFolder.h"
#include "TestModels/WhisperTestModel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace norvel2;
namespace fs = std::filesystem;

namespace {

// The samples are a 220 Hz sine at amplitude 0.3 at 16,000 per second, cut into 8,000-sample
// blocks; block 6 of every 7 is zeroed, giving 3 s of tone then 0.5 s of silence, repeated.
std::vector<float> speechLike(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const bool pause = (i / 8'000) % 7 == 6;
        samples[i] =
            pause ? 0.0f : 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16'000.0));
    }
    return samples;
}

void BM_CleanTranscript(benchmark::State& state) {
    std::vector<std::string> texts;
    std::size_t size = 0;
    // Whole lines are appended until the byte total reaches the argument, so size can exceed it by
    // up to one line; each line carries a bracketed tag, a token in angle brackets and runs of
    // spaces.
    while (size < static_cast<std::size_t>(state.range(0))) {
        texts.push_back(" [MUSIC] Guten Morgen,  <|de|>heute   besprechen wir die Zahlen.");
        size += texts.back().size();
    }
    for (auto _ : state) benchmark::DoNotOptimize(WhisperText::clean(texts));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_CleanTranscript)->Arg(500)->Arg(5'000);

void BM_ChunkRecording(benchmark::State& state) {
    // The argument is seconds of audio: 60 gives 960,000 samples.
    const auto samples = speechLike(static_cast<std::size_t>(state.range(0)) * 16'000);
    const VoiceChunker chunker(16'000, nullptr);
    const DecodingOptions options;
    // 480,000 samples is 30 s at 16,000 per second, the same window length BM_TranscribeWindow
    // transcribes.
    for (auto _ : state) benchmark::DoNotOptimize(chunker.chunkAll(samples, 480'000, options));
    // Items are samples, so the reported rate is samples per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(samples.size()));
}
BENCHMARK(BM_ChunkRecording)->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond);

// One 30 s window on a tiny generated model: the stand-in's own cost around whisper.cpp
// (encoder pass, callbacks, segment folding). Arg: 0 = silent model, 1 = random weights.
void BM_TranscribeWindow(benchmark::State& state) {
    // The folder is declared first, so it outlives the pipeline loaded from it.
    const test::TemporaryFolder folder("sibilo-benchmark");
    WhisperModelOptions modelOptions;
    modelOptions.textContext = 64;
    // Argument 0 selects the silent model; any other value selects random weights.
    modelOptions.behaviour = state.range(0) == 0 ? WhisperBehaviour::silent : WhisperBehaviour::random;
    writeWhisperModel(folder / WhisperCppPipeline::modelFileName, modelOptions);
    const auto pipeline = WhisperCppPipeline::load(folder.path().string(), folder.path(), 1);
    const auto samples = speechLike(480'000);
    // German recognition options, bounded by the context size the loaded pipeline reports.
    const auto options = DecodingOptions::recognition(std::string("de"), pipeline->maximumTokenContext());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            pipeline->transcribe(samples, options, [](const TranscriptionProgress&) { return true; }));
    }
    pipeline->unloadModels();
}
// Each iteration is a full 30-second window, so the count is fixed at three.
BENCHMARK(BM_TranscribeWindow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
