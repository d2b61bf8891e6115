// Cost of the boundary text work (UTF-8 check and repair, base64) at the sizes the helpers send, and of
// starting and reaping one child process.
#include <benchmark/benchmark.h>

#include <string>

#include "Norvel2Platform/Process/ChildProcess.h"
#include "Norvel2Platform/Text/Base64.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"

namespace {

// Context-sized text (8192 units): mostly letters with some accented and wide characters.
std::string mixedText(std::size_t bytes, bool damaged) {
    const std::string piece = "Gr\xC3\xBC\xC3\x9F Gott, \xE2\x82\xAC 42 \xF0\x9F\x98\x80 text ";
    std::string out;
    while (out.size() < bytes) {
        out += piece;
        if (damaged) out += "\xED\xA0\x80\xC3";  // a surrogate and a truncated sequence
    }
    out.resize(bytes);
    return out;
}

void RepairWellFormedText(benchmark::State& state) {
    const std::string text = mixedText(static_cast<std::size_t>(state.range(0)), false);
    for (auto _ : state) benchmark::DoNotOptimize(norvel2::repairUTF8(text));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RepairWellFormedText)->Arg(8192)->Arg(1 << 20);

void RepairDamagedText(benchmark::State& state) {
    const std::string text = mixedText(static_cast<std::size_t>(state.range(0)), true);
    for (auto _ : state) benchmark::DoNotOptimize(norvel2::repairUTF8(text));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RepairDamagedText)->Arg(8192);

// The well-formedness check every frame passes before parsing: JSON text (nearly all ASCII)
// and mixed text, at a context's size and at the frame limit.
void CheckWellFormedText(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    std::string text = mixedText(bytes, false);
    if (state.range(1) == 0) {
        text.clear();
        while (text.size() < bytes) text += R"({"messageType":"TranscriptionResult","text":"hello world"},)";
        text.resize(bytes);
    }
    for (auto _ : state) benchmark::DoNotOptimize(norvel2::isWellFormedUTF8(text));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(CheckWellFormedText)->ArgsProduct({{8192, 1 << 20}, {0, 1}})->ArgNames({"bytes", "mixed"});

// 8192 bytes: one capture block of 4096 samples; 393,216: the largest screenshot.
void Base64Encode(benchmark::State& state) {
    const std::string bytes(static_cast<std::size_t>(state.range(0)), '\x5A');
    for (auto _ : state) benchmark::DoNotOptimize(norvel2::base64Encoded(bytes));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Base64Encode)->Arg(8192)->Arg(393216);

void ChildProcessStartAndReap(benchmark::State& state) {
    norvel2::ChildProcessOptions options;
    options.executable = "/bin/true";
    for (auto _ : state) {
        auto outcome = norvel2::runChildProcess(options, std::chrono::seconds(10));
        if (!outcome.succeeded()) state.SkipWithError("child failed");
    }
}
BENCHMARK(ChildProcessStartAndReap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
