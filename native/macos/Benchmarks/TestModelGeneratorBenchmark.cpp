// How long the test-model generator takes: tests write tiny models on the fly, benchmarks write
// the production-size Whisper model at start.
#include "TemporaryFolder.h"
#include "TestModels/ParakeetTestModel.h"
#include "TestModels/SileroVadTestModel.h"
#include "TestModels/WhisperTestModel.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Every iteration writes to the same path in one temporary folder.
template <typename Write>
void measureWriting(benchmark::State& state, Write write) {
    const norvel2::test::TemporaryFolder folder("model-benchmark");
    const auto path = folder / "model.bin";
    for (auto _ : state) {
        write(path);
    }
    // The bytes counter is the size of the file left by the last write, read once after timing.
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
}

void BM_WriteTinyWhisperModel(benchmark::State& state) {
    // Default options give the tiny model.
    measureWriting(state, [](const auto& path) { norvel2::writeWhisperModel(path); });
}
BENCHMARK(BM_WriteTinyWhisperModel)->Unit(benchmark::kMillisecond);

void BM_WriteProductionWhisperModel(benchmark::State& state) {
    // production() gives the full-size model, the one benchmarks write at start.
    measureWriting(
        state, [](const auto& path) { norvel2::writeWhisperModel(path, norvel2::WhisperModelOptions::production()); });
}
// A production-size write is slow, so the count is fixed at three.
BENCHMARK(BM_WriteProductionWhisperModel)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WriteSileroVadModel(benchmark::State& state) {
    measureWriting(state, [](const auto& path) { norvel2::writeSileroVadModel(path); });
}
BENCHMARK(BM_WriteSileroVadModel)->Unit(benchmark::kMillisecond);

void BM_WriteTinyParakeetModel(benchmark::State& state) {
    measureWriting(state, [](const auto& path) { norvel2::writeParakeetModel(path); });
}
BENCHMARK(BM_WriteTinyParakeetModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
