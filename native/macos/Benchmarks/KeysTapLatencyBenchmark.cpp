// Latency from a key press on the (simulated) keyboard to its "KeyEvent" frame on the output
// pipe: the tap callback, the ring, the key writer's 2 ms poll and the frame writer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ForwardingSystemSink.h"
#include "Norvel2Host/FrameWriter.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"
#include "Norvel2System/Keys/HotkeyTap.h"

namespace {

using namespace norvel2;
using Clock = std::chrono::steady_clock;

// Counts the frames that arrive on the read end of a pipe and when the last one came.
class FrameCounter {
public:
    explicit FrameCounter(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~FrameCounter() { thread_.join(); }

    // Waits for frame number `count` (from 1) and gives its arrival time.
    Clock::time_point waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return arrivals_.size() >= count || ended_; });
        return arrivals_.size() >= count ? arrivals_[count - 1] : Clock::now();
    }

private:
    void run() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            const auto now = Clock::now();
            std::lock_guard<std::mutex> guard(mutex_);
            if (n <= 0) {
                ended_ = true;
                changed_.notify_all();
                return;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '\n') arrivals_.push_back(now);
            }
            changed_.notify_all();
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> arrivals_;
    bool ended_ = false;
    std::thread thread_;
};

void KeyPressToKeyEventFrame(benchmark::State& state) {
    auto desktop = SimulatedDesktop::make(systemClock());
    auto keyboard = desktop->component<SimulatedKeyboard>();
    desktop->component<SimulatedApplications>()->launch("TextEdit");

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    FrameWriter writer(fds[1], "benchmark", "TYPED_FRAME_WRITE_FAILED", [](int, std::string_view) {});
    std::vector<double> latencies;
    std::vector<double> delivered;  // until the press came back from the tap to the application
    {
        FrameCounter frames(fds[0]);
        HotkeyTap::Dependencies deps;
        deps.keyboard = keyboard;
        deps.applications = desktop->component<SimulatedApplications>();
        deps.permissions = desktop->component<SimulatedPermissions>();
        deps.clock = systemClock();
        deps.permission = [] { return true; };
        deps.createTap = HotkeyTap::sessionTap(keyboard);
        // The tap's reports straight to the frame writer, as the helper sends them.
        auto sink = std::make_shared<test::ForwardingSystemSink>(
            [&writer](MessageType type, Schema payload, const std::optional<std::string>&) {
                writer.send(type, payload);
            },
            [](SystemErrorKind, const std::optional<std::string>&) {});
        deps.sink = sink;
        deps.failure = [](const std::string&) {};
        auto tap = HotkeyTap::make(std::move(deps));
        tap->start();
        const uint64_t now = systemClock()->uptimeNanoseconds();
        tap->applyClock(now, now);
        tap->update({HotkeyShortcut{ShortcutAction::record, 49, 6, contract::Trigger::key}},
                    contract::Mode::pushToTalk);

        size_t expected = 0;
        bool down = true;
        // Presses at random moments of the writer's 2 ms poll, as a typist's would be; the
        // spacing is not part of the measured time.
        std::mt19937 random(7);
        std::uniform_int_distribution<int> spacingMicroseconds(0, 3000);
        for (auto _ : state) {
            std::this_thread::sleep_for(std::chrono::microseconds(spacingMicroseconds(random)));
            const auto pressed = Clock::now();
            if (down) {
                keyboard->pressKey(VirtualKey::ansiA);
            } else {
                keyboard->releaseKey(VirtualKey::ansiA);
            }
            down = !down;
            delivered.push_back(std::chrono::duration<double, std::micro>(Clock::now() - pressed).count());
            const auto arrived = frames.waitFor(++expected);
            const double seconds = std::chrono::duration<double>(arrived - pressed).count();
            latencies.push_back(seconds * 1e6);
            state.SetIterationTime(seconds);
        }
        tap->close();
        ::close(fds[1]);
    }
    ::close(fds[0]);

    auto percentile = [](std::vector<double>& values, double p) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[std::min(values.size() - 1, size_t(p * values.size()))];
    };
    state.counters["p50_us"] = percentile(latencies, 0.50);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.counters["max_us"] = latencies.empty() ? 0.0 : latencies.back();
    state.counters["tap_p50_us"] = percentile(delivered, 0.50);
    state.counters["tap_p99_us"] = percentile(delivered, 0.99);
}
BENCHMARK(KeyPressToKeyEventFrame)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
