// Cost of the fast context on the main thread: text bounding and a whole capture with every
// part asked, over the simulated desktop without latencies (our own work only).

#include <benchmark/benchmark.h>

#include <string>

#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"
#include "Norvel2System/Targets/ContextText.h"
#include "Norvel2System/Targets/TargetRegistry.h"

namespace norvel2 {
namespace {

// The text is built by repeating piece until it reaches units bytes and then truncating to exactly
// units bytes: 8,000 is exactly 1,600 copies of "Wort ", and 50,000 is exactly 6,250 copies of the
// 8-byte "Grüße ", so neither cut splits a character.
std::string text(std::size_t units, const std::string& piece = "Wort ") {
    std::string out;
    while (out.size() < units) out += piece;
    out.resize(units);
    return out;
}

// The benchmark names give the expected cases: 8,000 ASCII bytes within the bound, and 50,000
// bytes with two-byte letters that get cut, both measured against contextTextMaximumUnits.
void BM_BoundedTextWithinBound(benchmark::State& state) {
    const std::string input = text(8000);
    for (auto _ : state) benchmark::DoNotOptimize(boundedContextText(input, contextTextMaximumUnits));
}
BENCHMARK(BM_BoundedTextWithinBound);

void BM_BoundedTextCut(benchmark::State& state) {
    const std::string input = text(50000, "Grüße ");
    for (auto _ : state) benchmark::DoNotOptimize(boundedContextText(input, contextTextMaximumUnits));
}
BENCHMARK(BM_BoundedTextCut);

// The desktop is given something for every capture part to find: 20 groups of 20 labelled texts
// (400 elements), a focused 20,000-byte field with a 20-unit selection at 10,000, and a clipboard
// string.
void BM_CaptureWithEveryPart(benchmark::State& state) {
    auto desktop = SimulatedDesktop::make();
    auto applications = desktop->component<SimulatedApplications>();
    auto accessibility = desktop->component<SimulatedAccessibility>();
    auto pasteboard = desktop->component<SimulatedPasteboard>();
    SimulatedApplications::ApplicationSpec spec;
    spec.name = "Notizen";
    const pid_t pid = applications->launch(spec);
    AXElement window = accessibility->addWindow(pid, "Entwurf");
    for (int g = 0; g < 20; ++g) {
        AXElement group = accessibility->addElement(window, "AXGroup", {{ax::title, "Gruppe " + std::to_string(g)}});
        for (int l = 0; l < 20; ++l) {
            accessibility->addElement(group, "AXStaticText", {{ax::title, "Name " + std::to_string(g * 20 + l)}});
        }
    }
    AXElement field = accessibility->addTextField(window, text(20000));
    accessibility->setAttribute(field, ax::selectedTextRange, AXRange{10000, 20});
    accessibility->focus(field);
    pasteboard->setString("Zwischenablage", PasteboardType::string);
    // The platform callback taking a string_view does nothing here.
    TargetPlatform platform{applications, accessibility,    desktop->component<SimulatedKeyboard>(),
                            pasteboard,   desktop->clock(), [](std::string_view) {}};
    TargetRegistry registry(platform, applications->addProcess());
    // The capture options are eleven flags, all set to true.
    const TargetCaptureOptions everything{true, true, true, true, true, true, true, true, true, true, true};
    for (auto _ : state) {
        // Each capture is paired with a release of the same session id "s1", so each iteration
        // starts from the same registry state.
        auto capture = registry.capture("s1", everything);
        benchmark::DoNotOptimize(capture);
        registry.release("s1");
    }
}
BENCHMARK(BM_CaptureWithEveryPart)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvel2

BENCHMARK_MAIN();
