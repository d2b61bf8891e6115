// What staging applications on the simulated desktop costs as their number grows: the system
// helper's spawn to "hello" with N applications in NORVEL2_TEST_DESKTOP_APPLICATIONS (as
// scripts stage a crowded desktop), and the desktop's own launches without the program around
// them. Both should grow linearly; the per-application figure ("per_application_us") makes
// that visible across the arguments.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "HelperProcess.h"
#include "Norvel2Helper/TestDesktopSetup.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "SystemHelperTestSupport.h"
#include "TemporaryFolder.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

// Up to the crowd that once took over a minute before "hello".
void stagedCounts(benchmark::internal::Benchmark* benchmark) {
    for (int64_t count : {1'000, 5'000, 20'000, 50'000}) benchmark->Arg(count);
}

// N applications as a script would stage them: names only, so the desktop picks their pids,
// each coming to the front in turn; every tenth with a field.
std::string stagedApplications(int64_t count) {
    json list = json::array();
    for (int64_t i = 0; i < count; ++i) {
        json application = {{"name", "App " + std::to_string(i)}, {"bundleId", "com.example.app" + std::to_string(i)}};
        if (i % 10 == 0) application["fields"] = json::array({{{"text", "Hallo"}}});
        list.push_back(std::move(application));
    }
    return list.dump();
}

void BM_SpawnToHelloWithStagedApplications(benchmark::State& state) {
    const TemporaryFolder folder("setup-benchmark");
    const auto file = folder / "applications.json";
    TemporaryFolder::write(file, stagedApplications(state.range(0)));
    double seconds = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        HelperProcess helper(systemHelperProgram(),
                             {.arguments = {"--typed", std::to_string(::getpid()), "benchmark"},
                              .environment = {std::string(testDesktopApplicationsVariable) + "=" + file.string()}});
        const auto hello = helper.nextFrame(std::chrono::minutes(5));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        if (!hello || (*hello)["messageType"] != "hello") {
            state.SkipWithError("no hello");
            break;
        }
        state.SetIterationTime(took.count());
        seconds += took.count();
        helper.closeInput();
        helper.waitExit();
    }
    if (state.iterations() > 0) {
        state.counters["per_application_us"] =
            seconds / static_cast<double>(state.iterations()) / static_cast<double>(state.range(0)) * 1e6;
    }
}
BENCHMARK(BM_SpawnToHelloWithStagedApplications)
    ->Apply(stagedCounts)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The desktop alone: N launches with pids of its choosing, each in front.
void BM_LaunchApplications(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto desktop = SimulatedDesktop::make(std::make_shared<ManualClock>());
        auto& applications = desktop->componentRef<SimulatedApplications>();
        state.ResumeTiming();
        for (int64_t i = 0; i < state.range(0); ++i) applications.launch("App");
        state.PauseTiming();
        desktop.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LaunchApplications)->Apply(stagedCounts)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvel2::test

BENCHMARK_MAIN();
