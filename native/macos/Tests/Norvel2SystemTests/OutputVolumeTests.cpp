/*
 * Tests SystemOutputVolume and OutputVolumeRunner on a ManualClock, with FakeTool's in-memory
 * processes in place of children, so time moves only when a script is waited on or the test
 * advances it. The fixture wires one runner with a 2.0 s limit and a report list into a volume,
 * and strandAScript leaves a write running past that limit. The tests cover rounding of written
 * volumes, invalid writes that launch nothing, parsing of answers, refusal and a single report
 * while a script is stuck, replay of only the last refused write, and launch errors passed through
 * unchanged. VolumeAutomation then runs the same scripts through
 * OutputVolumeRunner::throughAutomation, blocking on its own threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "MovingClock.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/RunningTimeBound.h"
#include "Norvel2System/Volume/OutputVolumeError.h"
#include "Norvel2System/Volume/SystemOutputVolume.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;

// The error's domain, or "none" when the call succeeded.
template <class Call>
std::string domainOf(Call&& call) {
    try {
        call();
    } catch (const OutputVolumeError& error) {
        // Every OutputVolumeError in these tests is expected to carry code 1, whatever its domain.
        EXPECT_EQ(error.code, 1);
        return error.domain;
    }
    return "none";
}

// The exact text of a write script, e.g. writeOf(70, true) gives "set volume output volume 70
// output muted true".
std::string writeOf(int volume, bool muted) {
    return "set volume output volume " + std::to_string(volume) + " output muted " + (muted ? "true" : "false");
}

// Copied into a std::string so it compares directly with the recorded launched scripts.
const std::string readScript(SystemOutputVolume::readScript);

// A script tool on the manual clock: each script answers at once, fails, or runs until the
// test ends it (ignoring termination when told to). A script that runs takes the clock on to
// whatever deadline it is waited for, as if that much time had passed while it ran.
class FakeTool {
public:
    explicit FakeTool(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

    // Shared between the test, through processes, and the handle's lambdas; a test ends a script
    // by setting running to false.
    struct Process {
        bool running = false;
        bool terminated = false;
        bool ignoresTermination = false;
        std::optional<std::string> answer;
    };

    // These are read at each launch, so changing them later does not alter processes already
    // launched.
    std::string answer = "50|false";
    bool fails = false;
    bool hangs = false;
    bool ignoresTermination = false;
    std::vector<std::string> launched;
    std::vector<std::shared_ptr<Process>> processes;

    // Pids count up from 4201 for the first process, which is the pid the stuck report names.
    OutputVolumeRunner::Launch launch() {
        return [this](const std::string& script, const std::shared_ptr<Clock>&) {
            launched.push_back(script);
            auto process = std::make_shared<Process>();
            process->running = hangs;
            process->ignoresTermination = ignoresTermination;
            if (!fails) process->answer = answer;
            processes.push_back(process);
            OutputVolumeScript handle;
            handle.pid = 4200 + static_cast<pid_t>(processes.size());
            handle.isRunning = [process] { return process->running; };
            handle.waitUntil = [process, clock = clock_](uint64_t deadline) {
                // An ended process answers at once and leaves the clock where it is.
                if (!process->running) return true;
                const uint64_t now = clock->uptimeNanoseconds();
                // Moves the clock exactly to the deadline, so a wait against a 2.0 s limit
                // advances it by 2,000,000,000 ns; a deadline already passed moves nothing.
                if (deadline > now) clock->advance(std::chrono::nanoseconds(deadline - now));
                return !process->running;
            };
            handle.terminate = [process] {
                process->terminated = true;
                // With ignoresTermination set, the process is marked as asked to end but keeps
                // running.
                if (!process->ignoresTermination) process->running = false;
            };
            handle.output = [process] {
                // A failing launch has no answer, so output gives the unavailable domain.
                if (!process->answer) throw OutputVolumeError(OutputVolumeError::unavailable);
                return *process->answer;
            };
            return handle;
        };
    }

private:
    std::shared_ptr<ManualClock> clock_;
};

class OutputVolumeTest : public testing::Test {
protected:
    // Members are built in declaration order: the clock, then the tool that uses it, then the
    // runner that needs tool.launch(), lines and the clock, and finally the volume.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    FakeTool tool{clock};
    std::vector<std::string> lines;
    std::shared_ptr<OutputVolumeRunner> runner = std::make_shared<OutputVolumeRunner>(
        2.0, [this](const std::string& line) { lines.push_back(line); }, tool.launch(), clock);
    SystemOutputVolume volume{runner};

    // A write that overruns the limit and leaves its script running.
    void strandAScript() {
        // A hang alone would be ended by terminate; ignoring termination is what leaves the script
        // running. Both flags are reset so that later launches answer.
        tool.hangs = true;
        tool.ignoresTermination = true;
        EXPECT_EQ(domainOf([&] { volume.write("mac-default-output", 20, false); }), "OUTPUT_VOLUME_TIMEOUT");
        tool.hangs = false;
        tool.ignoresTermination = false;
    }
};

TEST_F(OutputVolumeTest, WriteRoundsHalvesAwayFromZeroThenReadsBack) {
    struct Case {
        double volume;
        bool muted;
        int written;
    };
    // Halves round away from zero: 49.5 gives 50 and 0.5 gives 1, while 12.49 gives 12 and -0.0 is
    // written as 0.
    const std::vector<Case> cases = {{49.5, false, 50}, {99.5, true, 100}, {0.4, false, 0},   {-0.0, false, 0},
                                     {0.5, false, 1},   {12.49, true, 12}, {100, false, 100}, {0, true, 0}};
    // The answer differs from every written value, so the returned state shown below can only come
    // from the read-back.
    tool.answer = "37|true";
    for (const auto& c : cases) {
        tool.launched.clear();
        const auto state = volume.write("mac-default-output", c.volume, c.muted);
        // Each write launches the write script followed by one read script.
        EXPECT_EQ(tool.launched, (std::vector<std::string>{writeOf(c.written, c.muted), readScript})) << c.volume;
        // What the system reports afterwards, not what was asked for.
        EXPECT_EQ(state, (OutputVolumeState{"mac-default-output", 37, true}));
    }
}

TEST_F(OutputVolumeTest, InvalidWritesRunNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string device;
        double volume;
    };
    // 100.4 would round to 100 yet is refused, so the range is checked on the raw value. The
    // device name must match exactly, and case counts.
    const std::vector<Case> cases = {{"mac-default-output", 100.4}, {"mac-default-output", -0.1},
                                     {"mac-default-output", -1},    {"mac-default-output", nan},
                                     {"mac-default-output", inf},   {"mac-default-output", -inf},
                                     {"other-device", 50},          {"", 50},
                                     {"MAC-DEFAULT-OUTPUT", 50}};
    for (const auto& c : cases) {
        EXPECT_EQ(domainOf([&] { volume.write(c.device, c.volume, false); }), "OUTPUT_VOLUME_INVALID")
            << c.device << " " << c.volume;
    }
    EXPECT_TRUE(tool.launched.empty());
}

TEST_F(OutputVolumeTest, ReadAnswersParseOrAreRefused) {
    struct Good {
        std::string answer;
        double volume;
        bool muted;
    };
    // As these cases show, empty fields between separators are skipped and exactly two must
    // remain; numbers may use exponents, and an underflow is accepted as zero or a subnormal.
    const std::vector<Good> good = {{"50|false", 50, false},
                                    {"50|true", 50, true},
                                    {"|50|false", 50, false},
                                    {"0|false", 0, false},
                                    {"100|true", 100, true},
                                    {"37.5|false", 37.5, false},
                                    {"50||true", 50, true},
                                    {"50|false|", 50, false},
                                    {"5e1|false", 50, false},
                                    // too small for a double: as near to 0 as it gets
                                    {"1e-400|false", 0, false},
                                    {"4.9406564584124654e-324|true", 4.9406564584124654e-324, true}};
    for (const auto& g : good) {
        EXPECT_EQ(SystemOutputVolume::parse(g.answer), (OutputVolumeState{"mac-default-output", g.volume, g.muted}))
            << g.answer;
    }
    // Refused: values outside 0–100 (including an overflow to infinity), nan, inf, hex, spaces, a
    // third non-empty field, and a muted word other than exactly true or false.
    for (const char* bad : {"", "|", "50", "50false", "abc|false", "100.1|false", "101|true", "-1|false", "50|yes",
                            "50|False", "50|false|x", "50 |false", "nan|false", "inf|false", "0x10|false",
                            "50|true false", "+-0|false", "+|true", "1e400|false"}) {
        EXPECT_EQ(domainOf([&] { SystemOutputVolume::parse(bad); }), "OUTPUT_VOLUME_INVALID") << bad;
    }
    tool.answer = "62|false";
    EXPECT_EQ(volume.read(), (OutputVolumeState{"mac-default-output", 62, false}));
    // A read launches the read script alone.
    EXPECT_EQ(tool.launched, std::vector<std::string>{readScript});
    tool.answer = "loud";
    // An answer that does not parse gives invalid, whereas a script with no output at all gives
    // unavailable.
    EXPECT_EQ(domainOf([&] { volume.read(); }), "OUTPUT_VOLUME_INVALID");
    tool.fails = true;
    EXPECT_EQ(domainOf([&] { volume.read(); }), "OUTPUT_VOLUME_UNAVAILABLE");
}

TEST_F(OutputVolumeTest, OverrunIsTerminatedAndBlocksEveryScriptUntilItHasEnded) {
    const uint64_t start = clock->uptimeNanoseconds();
    strandAScript();
    // The fake wait moved the clock to the deadline, so exactly the 2 s limit elapsed.
    EXPECT_EQ(clock->uptimeNanoseconds() - start, 2'000'000'000u);  // waited for up to the limit
    ASSERT_EQ(tool.processes.size(), 1u);
    EXPECT_TRUE(tool.processes[0]->terminated);

    clock->advance(500ms);
    EXPECT_EQ(domainOf([&] { volume.read(); }), "OUTPUT_VOLUME_UNAVAILABLE");
    // The age is 2000 ms of waiting plus the 500 ms advanced, and the pid is that of the first
    // fake process.
    EXPECT_EQ(lines, std::vector<std::string>{"OUTPUT_VOLUME_SCRIPT_STUCK:pid=4201:ageMs=2500"});
    clock->advance(500ms);
    EXPECT_EQ(domainOf([&] { volume.read(); }), "OUTPUT_VOLUME_UNAVAILABLE");
    // Reads are refused while the script is stuck, but they are not kept for replay.
    EXPECT_FALSE(volume.resumeRefusedWrite());  // stuck, but no write kept by the reads
    EXPECT_EQ(lines.size(), 1u);                // once per stuck script
    EXPECT_EQ(tool.launched.size(), 1u);        // nothing else started meanwhile

    tool.processes[0]->running = false;
    // Once the process has ended, the next read launches normally.
    EXPECT_EQ(volume.read(), (OutputVolumeState{"mac-default-output", 50, false}));
    EXPECT_EQ(tool.launched.size(), 2u);
}

TEST_F(OutputVolumeTest, ATerminatedScriptThatEndsFreesTheRunnerAtOnce) {
    // This script hangs but obeys terminate, so it ends at the timeout and leaves nothing stuck.
    tool.hangs = true;
    EXPECT_EQ(domainOf([&] { volume.read(); }), "OUTPUT_VOLUME_TIMEOUT");
    tool.hangs = false;
    // The next read runs at once and no stuck line is reported.
    EXPECT_EQ(volume.read().volume, 50);
    EXPECT_TRUE(lines.empty());
}

TEST_F(OutputVolumeTest, OnlyTheLastRefusedWriteIsReplayed) {
    EXPECT_FALSE(volume.resumeRefusedWrite());  // nothing stuck, nothing kept
    strandAScript();
    // Both writes are refused; the second replaces the first as the kept write.
    EXPECT_EQ(domainOf([&] { volume.write("mac-default-output", 30, false); }), "OUTPUT_VOLUME_UNAVAILABLE");
    EXPECT_EQ(domainOf([&] { volume.write("mac-default-output", 70.2, true); }), "OUTPUT_VOLUME_UNAVAILABLE");
    EXPECT_TRUE(runner->waiting());
    // True means a write is still kept, because the script it waits on is still running.
    EXPECT_TRUE(volume.resumeRefusedWrite());  // still stuck: the write waits
    EXPECT_EQ(tool.launched.size(), 1u);

    tool.processes[0]->running = false;
    EXPECT_FALSE(volume.resumeRefusedWrite());
    // The kept 70.2 is replayed as 70 and muted, with no read after it; the write of 30 was
    // dropped.
    EXPECT_EQ(tool.launched, (std::vector<std::string>{writeOf(20, false), writeOf(70, true)}));
    // After the replay nothing is kept, so a further call launches nothing.
    EXPECT_FALSE(volume.resumeRefusedWrite());
    EXPECT_EQ(tool.launched.size(), 2u);
}

TEST_F(OutputVolumeTest, KeptWriteIsReplayedBeforeTheNextScript) {
    strandAScript();
    EXPECT_EQ(domainOf([&] { volume.write("mac-default-output", 30, false); }), "OUTPUT_VOLUME_UNAVAILABLE");
    tool.processes[0]->running = false;
    volume.read();
    // The kept write runs before the read that triggered the replay.
    EXPECT_EQ(tool.launched, (std::vector<std::string>{writeOf(20, false), writeOf(30, false), readScript}));
    EXPECT_FALSE(runner->waiting());
}

TEST_F(OutputVolumeTest, ReplayThatTimesOutAgainKeepsTheWriteAnyOtherFailureDropsIt) {
    strandAScript();
    EXPECT_EQ(domainOf([&] { volume.write("mac-default-output", 30, false); }), "OUTPUT_VOLUME_UNAVAILABLE");
    tool.processes[0]->running = false;
    tool.hangs = true;
    tool.ignoresTermination = true;
    // The replay hangs past the limit and ignores terminate, so the runner is stuck on the second
    // process and keeps the write.
    EXPECT_TRUE(volume.resumeRefusedWrite());  // the replay overran: stuck again, the write kept
    ASSERT_EQ(tool.processes.size(), 2u);
    EXPECT_TRUE(tool.processes[1]->terminated);

    tool.hangs = false;
    tool.fails = true;
    tool.processes[1]->running = false;
    // Once the second process ends, the third launch replays the write, which fails; the write is
    // then dropped rather than kept again.
    EXPECT_FALSE(volume.resumeRefusedWrite());  // replayed, failed, dropped
    EXPECT_EQ(tool.launched.size(), 3u);
    EXPECT_FALSE(runner->waiting());
}

TEST_F(OutputVolumeTest, LaunchFailureIsPassedOnAsItIs) {
    OutputVolumeRunner failing(
        2.0, [](const std::string&) {},
        [](const std::string&, const std::shared_ptr<Clock>&) -> OutputVolumeScript {
            // A throwing launcher shows that run passes the exception on with its own type, not as
            // an OutputVolumeError.
            throw std::system_error(ENOENT, std::generic_category());
        },
        clock);
    EXPECT_THROW(failing.run(readScript, false), std::system_error);
}

// Automation that answers the read script from its own state and blocks a script while told to.
class VolumeAutomation : public Automation {
public:
    // Each source is recorded, then the call blocks while holding is set. A failure returns error
    // -1708. A read answers the state with a leading space and a trailing newline, so the parser
    // sees it only after trimming.
    AutomationResult run(const std::string& source) override {
        std::unique_lock<std::mutex> lock(mutex);
        seen.push_back(source);
        changed.wait(lock, [&] { return !holding; });
        if (failing) return AutomationResult::error(-1708);
        if (source == readScript) return AutomationResult::text(" " + state + "\n");
        // For "set volume output volume 60 output muted true", the remainder "60 output muted
        // true" becomes the first word, a bar and the last word: "60|true".
        state = source.substr(std::string("set volume output volume ").size());
        state = state.substr(0, state.find(' ')) + "|" + state.substr(state.rfind(' ') + 1);
        return AutomationResult::result(std::nullopt);
    }
    int determinePermission(const std::string&, bool) override { return kAutomationNoError; }

    // notify_all wakes every run blocked on holding so it can check the flag again.
    void hold(bool value) {
        std::lock_guard<std::mutex> guard(mutex);
        holding = value;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    std::string state = "12|true";
    bool holding = false;
    bool failing = false;
};

TEST(OutputVolumeAutomationConcurrencyTest, PlatformAutomationAnswersTheScriptsUnderTheSameLimit) {
    auto automation = std::make_shared<VolumeAutomation>();
    std::vector<std::string> lines;
    auto runner = std::make_shared<OutputVolumeRunner>(
        0.2, [&](const std::string& line) { lines.push_back(line); },
        OutputVolumeRunner::throughAutomation(automation));
    SystemOutputVolume volume(runner);
    EXPECT_EQ(volume.read(), (OutputVolumeState{"mac-default-output", 12, true}));
    // 40.5 is written as 41, and the returned state comes from reading back the state that the
    // write stored.
    EXPECT_EQ(volume.write("mac-default-output", 40.5, false), (OutputVolumeState{"mac-default-output", 41, false}));

    // A script that does not end in time leaves the runner stuck until it does.
    automation->hold(true);
    // The held write cannot finish within the 0.2 s limit, so it times out and stays blocked on
    // its thread.
    EXPECT_EQ(domainOf([&] { volume.write("mac-default-output", 60, true); }), "OUTPUT_VOLUME_TIMEOUT");
    EXPECT_EQ(domainOf([&] { volume.write("mac-default-output", 70, true); }), "OUTPUT_VOLUME_UNAVAILABLE");
    ASSERT_EQ(lines.size(), 1u);
    // Through Automation the stuck line carries only the age, with no pid.
    EXPECT_EQ(lines[0].rfind("OUTPUT_VOLUME_SCRIPT_STUCK:ageMs=", 0), 0u);
    automation->hold(false);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Once released, the held write of 60 finishes and the kept write of 70 is replayed; polling
    // ends when nothing is kept, or after 10 s.
    while (volume.resumeRefusedWrite() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);  // the held script ends on its own thread
    }
    EXPECT_FALSE(runner->waiting());
    EXPECT_EQ(volume.read(), (OutputVolumeState{"mac-default-output", 70, true}));

    automation->failing = true;
    // An Automation error maps to unavailable.
    EXPECT_EQ(domainOf([&] { volume.read(); }), "OUTPUT_VOLUME_UNAVAILABLE");
}

// The limit counts the time the helper runs on the runner's clock: neither real time nor a stop
// (the clock far ahead once the helper is continued) gives up on a script still running; time
// the helper runs afterwards does.
TEST(OutputVolumeAutomationConcurrencyTest, AStopIsNotCountedAgainstTheLimit) {
    auto clock = std::make_shared<ManualClock>();
    auto automation = std::make_shared<VolumeAutomation>();
    automation->hold(true);
    // The automation is already held, so the read below blocks, and this runner measures its 0.1 s
    // limit on the manual clock.
    auto runner = std::make_shared<OutputVolumeRunner>(
        0.1, [](const std::string&) {}, OutputVolumeRunner::throughAutomation(automation), clock);
    SystemOutputVolume volume(runner);
    // The read runs on another thread, because it blocks until the limit is reached or the held
    // script is released.
    auto reading = std::async(std::launch::async, [&] { return domainOf([&] { volume.read(); }); });
    EXPECT_NE(reading.wait_for(300ms), std::future_status::ready) << "the clock has not moved";
    clock->advance(std::chrono::hours(1));  // stopped and continued
    EXPECT_NE(reading.wait_for(50ms), std::future_status::ready) << "a stop counts one look at most";
    const uint64_t continued = clock->uptimeNanoseconds();
    // Steps the clock by 10 ms at a time until the read gives up. The time counted after the stop
    // must reach the 100 ms limit, less at most one RunningTimeBound::slice.
    ASSERT_TRUE(test::moveClockUntil(*clock, 10ms, [&] { return reading.wait_for(1ms) == std::future_status::ready; }));
    EXPECT_GE(clock->uptimeNanoseconds() - continued, static_cast<uint64_t>((100ms - RunningTimeBound::slice).count()));
    EXPECT_EQ(reading.get(), "OUTPUT_VOLUME_TIMEOUT");
    automation->hold(false);
    // Resume succeeds only once the released script has ended on its own thread, so it is polled.
    EXPECT_TRUE(test::eventually([&] { return runner->resume(); }));  // the held script has ended
}

}  // namespace
}  // namespace norvel2
