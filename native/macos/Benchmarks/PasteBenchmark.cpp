// Cost of one verification check against fields of growing size (collapse, then a canonical
// search by characters), of the text it looks for, and of preparing a clipboard paste over a
// user's clipboard.
#include <benchmark/benchmark.h>

#include <string>

#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Dispatch/RunLoop.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"
#include "Norvel2System/Paste/ClipboardTransaction.h"
#include "Norvel2System/Paste/FieldText.h"

namespace {

using namespace norvel2;

std::string fieldOf(size_t characters) {
    const std::string sentence = "Grüße aus Köln,\u00A0wir  schreiben\nhier einen Text. ";
    std::string out;
    while (out.size() < characters) out += sentence;
    return out;
}

// The dictated text is missing, so the whole field is searched: the worst case per check.
void VerificationCheck(benchmark::State& state) {
    const std::string field = fieldOf(static_cast<size_t>(state.range(0)));
    const std::string wanted = FieldText::prefix(FieldText::collapsed(fieldOf(400) + "fehlt"), 200);
    for (auto _ : state) {
        benchmark::DoNotOptimize(FieldText::contains(FieldText::collapsed(field), wanted));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(field.size()));
}
BENCHMARK(VerificationCheck)->Arg(256)->Arg(8192)->Arg(65536)->Unit(benchmark::kMicrosecond);

// What a verification looks for, taken from the dictation once per paste: the first 200
// characters of its collapsed text.
void VerificationWanted(benchmark::State& state) {
    const std::string dictation = fieldOf(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(FieldText::prefix(FieldText::collapsed(dictation), 200));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(dictation.size()));
}
BENCHMARK(VerificationWanted)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond);

// Backup of a two-item clipboard, our lazy item written, then the write-back.
void ClipboardPrepareAndRestore(benchmark::State& state) {
    auto desktop = SimulatedDesktop::make();
    auto board = desktop->component<SimulatedPasteboard>();
    RunLoop loop(desktop->clock());
    auto clipboard = std::make_shared<ClipboardTransaction>(board, PasteLoop{loop});
    const std::string html(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        state.PauseTiming();
        board->writeAsApplication(4711, {{{"public.utf8-plain-text", PasteboardData(html.begin(), html.end())},
                                          {"public.html", PasteboardData(html.begin(), html.end())}}});
        state.ResumeTiming();
        clipboard->prepare("Diktierter Text");
        benchmark::DoNotOptimize(clipboard->restore());
    }
}
BENCHMARK(ClipboardPrepareAndRestore)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
