// Spawn to "hello" for each helper program against the smallest C++ program that prints one
// line, spawned the same way and interleaved with it (alternating which goes first), so the
// machine's load weighs on both alike. Reported per run: both medians, their ratio, and the
// ratio of the two 10th percentiles (steadier on a busy machine).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "InferenceTestSupport.h"
#include "SystemHelperTestSupport.h"

extern char** environ;

namespace norvel2::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Start {
    double milliseconds = 0;
    std::string firstLine;
};

void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
}

// Spawns `program` with pipes on standard input and output (standard error discarded) and
// times spawn to the first complete line; then closes its input, which ends every program
// measured here, and reaps it.
std::optional<Start> timeFirstLine(const std::string& program, const std::vector<std::string>& arguments) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        closeAll({in[0], in[1]});
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    const auto started = Clock::now();
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    closeAll({in[0], out[1]});
    if (rc != 0) {
        closeAll({in[1], out[0]});
        return std::nullopt;
    }

    std::string text;
    const auto deadline = started + std::chrono::seconds(10);
    std::optional<Start> result;
    while (Clock::now() < deadline) {
        if (const auto end = text.find('\n'); end != std::string::npos) {
            result =
                Start{std::chrono::duration<double, std::milli>(Clock::now() - started).count(), text.substr(0, end)};
            break;
        }
        pollfd ready{.fd = out[0], .events = POLLIN, .revents = 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (::poll(&ready, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // Not timed: the end of input stops the helpers; their output is drained until it closes.
    closeAll({in[1]});
    const auto exitDeadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(exitDeadline - Clock::now()).count();
        pollfd ready{.fd = out[0], .events = POLLIN, .revents = 0};
        char buffer[4096];
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (::read(out[0], buffer, sizeof buffer) <= 0) break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    closeAll({out[0]});
    return result;
}

bool isHello(const std::string& line) {
    const auto frame = nlohmann::json::parse(line, nullptr, false);
    return frame.is_object() && frame.value("messageType", "") == "hello";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The value a tenth of the starts beat: on a busy machine the fast starts are the ones the
// other work did not delay, so their ratio comes closest to a quiet machine's.
double fastestTenth(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 10];
}

void measureStart(benchmark::State& state, const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<double> helper, oneLine;
    bool helperFirst = true;
    for (auto _ : state) {
        std::optional<Start> h, o;
        if (helperFirst) {
            h = timeFirstLine(program, arguments);
            o = timeFirstLine(NORVEL2_ONE_LINE_PROGRAM_PATH, {});
        } else {
            o = timeFirstLine(NORVEL2_ONE_LINE_PROGRAM_PATH, {});
            h = timeFirstLine(program, arguments);
        }
        helperFirst = !helperFirst;
        if (!h || !isHello(h->firstLine) || !o || o->firstLine != "hello") {
            state.SkipWithError("a program did not print its first line");
            return;
        }
        state.SetIterationTime(h->milliseconds / 1000.0);
        helper.push_back(h->milliseconds);
        oneLine.push_back(o->milliseconds);
    }
    if (helper.empty()) return;
    const double h = median(helper), o = median(oneLine);
    state.counters["helper_ms"] = h;
    state.counters["one_line_ms"] = o;
    state.counters["ratio"] = h / o;
    state.counters["ratio_p10"] = fastestTenth(helper) / fastestTenth(oneLine);
}

void BM_InferenceHelperStart(benchmark::State& state) {
    const ProfileFolder folder;
    measureStart(state, inferenceProgram(), {folder.audio().string(), std::to_string(::getpid())});
}
BENCHMARK(BM_InferenceHelperStart)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_SystemHelperStart(benchmark::State& state) {
    measureStart(state, systemHelperProgram(), {"--typed", std::to_string(::getpid()), "benchmark"});
}
BENCHMARK(BM_SystemHelperStart)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvel2::test

BENCHMARK_MAIN();
