// The system helper as the main process sees it: time from spawn to "hello", resident memory
// once idle after "hello", and one dictation's share from the release of the record shortcut
// to "PasteOutcome" without the transcription (shortcut through the tap, target capture, paste
// into the field in front and its report).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <functional>

#include "HelperProcess.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "SystemHelperTestSupport.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

// Every helper is started with "--typed", this process's pid and "benchmark".
std::vector<std::string> arguments() { return {"--typed", std::to_string(::getpid()), "benchmark"}; }

// Frames that do not match are read and dropped; an empty optional comes back once nextFrame
// yields nothing within 10 s, so a caller must check it before use.
std::optional<json> waitFor(HelperProcess& helper, const std::function<bool(const json&)>& match) {
    for (;;) {
        auto frame = helper.nextFrame(10s);
        if (!frame || match(*frame)) return frame;
    }
}

void BM_SpawnToHello(benchmark::State& state) {
    for (auto _ : state) {
        HelperProcess helper(systemHelperProgram(), {.arguments = arguments()});
        // A missing hello marks the run as failed but the helper is still shut down below.
        if (readHello(helper).empty()) state.SkipWithError("no hello");
        // Closing input and waiting for exit are paused, so the time covers only spawn and hello.
        state.PauseTiming();
        helper.closeInput();
        helper.waitExit();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SpawnToHello)->Unit(benchmark::kMillisecond);

// Resident set once the first state report is out (tap, paste service and desktop made).
void BM_IdleResidentMemory(benchmark::State& state) {
    for (auto _ : state) {
        HelperProcess helper(systemHelperProgram(), {.arguments = arguments()});
        // Memory is sampled only after hello and then a MicSituation frame within 5 s.
        if (readHello(helper).empty() || !helper.frameOfType("MicSituation", 5s)) state.SkipWithError("no report");
        // The VmRSS line reads like "VmRSS:   12345 kB": substr(6) drops the label and stod skips
        // the spaces and stops at "kB". If the status file cannot be opened, the loop reads
        // nothing and no counter is set.
        std::ifstream status("/proc/" + std::to_string(helper.pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            // The counter is overwritten on each iteration, so the last helper's value is the one
            // reported.
            if (line.rfind("VmRSS:", 0) == 0) state.counters["rss_kB"] = std::stod(line.substr(6));
        }
        helper.closeInput();
        helper.waitExit();
    }
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ShortcutReleaseToPasteOutcome(benchmark::State& state) {
    const auto path = desktopControlPath("benchmark");
    HelperProcess helper(
        systemHelperProgram(),
        {.arguments = arguments(), .environment = {std::string(testDesktopControlVariable) + "=" + path}});
    const auto id = readHello(helper);
    DesktopControlClient control(path);
    // An application with a text field gives the paste a field to land in.
    auto app = control.call({{"command", "launchApplication"}, {"name", "Notizen"}});
    control.call({{"command", "addTextField"}, {"pid", app["pid"]}});
    // Clock sync runs once, untimed: the ClockSyncApply request echoes the peerNs from the sync
    // reply next to a fixed mainNs.
    helper.send(id, "ClockSync", {{"t0", "1"}}, "sync");
    auto sync = waitFor(helper, [](const json& f) { return f.value("requestId", "") == "sync"; });
    if (!sync) {
        state.SkipWithError("no clock");
        return;
    }
    helper.send(id, "ClockSyncApply", {{"mainNs", "1000000000"}, {"peerNs", (*sync)["payload"]["peerNs"]}}, "apply");
    waitFor(helper, [](const json& f) { return f.value("requestId", "") == "apply"; });

    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // round gives each iteration its own session id: S1, S2, and so on.
        const std::string session = "S" + std::to_string(++round);
        // The three keys are held down untimed; timing starts just before the last of them, 49, is
        // released.
        for (int key : {59, 58, 49}) control.call({{"command", "pressKey"}, {"keyCode", key}});
        state.ResumeTiming();

        control.call({{"command", "releaseKey"}, {"keyCode", 49}});
        waitFor(helper, [](const json& f) { return f["messageType"] == "KeyEvent" && f["payload"]["kind"] == "up"; });
        // The targetHandle from this reply must be present, because PasteText routes to it.
        helper.send(id, "CaptureTarget", {{"sessionId", session}}, "target");
        auto target = waitFor(helper, [](const json& f) { return f.value("requestId", "") == "target"; });
        if (!target || !(*target)["payload"].contains("targetHandle")) {
            state.SkipWithError("no target");
            break;
        }
        helper.send(id, "PasteText",
                    {{"pasteId", "P" + session},
                     {"sessionId", session},
                     {"text", "Hallo"},
                     {"routing", "recordingTarget"},
                     {"targetHandle", (*target)["payload"]["targetHandle"]}},
                    "paste");
        // The timed span ends when PasteOutcome arrives.
        if (!waitFor(helper, [](const json& f) { return f["messageType"] == "PasteOutcome"; })) {
            state.SkipWithError("no paste outcome");
            break;
        }

        // Cleanup is untimed: the other two keys are released, the verification frame is awaited
        // and the target is released, so the next round starts with no key held.
        state.PauseTiming();
        for (int key : {58, 59}) control.call({{"command", "releaseKey"}, {"keyCode", key}});
        waitFor(helper, [](const json& f) { return f["messageType"] == "DictatedTextVerification"; });
        helper.send(id, "ReleaseTarget", {{"sessionId", session}}, "release");
        waitFor(helper, [](const json& f) { return f.value("requestId", "") == "release"; });
        state.ResumeTiming();
    }
    // The helper is shut down once, after all 20 rounds share it.
    helper.closeInput();
    helper.waitExit();
}
BENCHMARK(BM_ShortcutReleaseToPasteOutcome)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvel2::test

BENCHMARK_MAIN();
