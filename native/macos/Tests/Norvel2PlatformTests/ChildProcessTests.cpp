/*
 * Tests for runChildProcess and the ChildProcess handle it builds on, all against real processes.
 * They check exit status and both outputs, arguments passed without a shell, a child that starts
 * with only descriptors 0 to 2 and default signal handling, and a timeout that sends SIGTERM to
 * the process group and then SIGKILL after a grace period. They also cover waits counted on a
 * supplied clock, reaping when the handle is dropped, per-stream output limits, launch errors, and
 * concurrent launches from several threads. Several checks read /proc, so the tests need a system
 * that provides it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "MovingClock.h"
#include "Norvel2Platform/Dispatch/RunningTimeBound.h"
#include "Norvel2Platform/Process/ChildProcess.h"
#include "Norvel2Platform/Process/ProcessInfo.h"
#include "TemporaryFolder.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// sh -c takes the word after the script as $0, so the extra arguments arrive as $1 onward;
// shell("echo $1", {"7"}) prints 7.
ChildProcessOptions shell(const std::string& script, std::vector<std::string> arguments = {}) {
    ChildProcessOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", script, "stand-in"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    return options;
}

// The process is gone from /proc: reaped, not left as a zombie.
bool isGone(pid_t pid) { return !processStatus(pid).has_value(); }

TEST(ChildProcessConcurrencyTest, ChildThatExitsGivesItsStatusAndBothOutputs) {
    // The second argument is the timeout; this child exits long before it.
    auto outcome = runChildProcess(shell("printf 'out put'; printf oops >&2; exit 3"), 10s);
    EXPECT_EQ(outcome.exitStatus, 3);
    EXPECT_FALSE(outcome.terminationSignal.has_value());
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_FALSE(outcome.killed);
    EXPECT_FALSE(outcome.succeeded());
    EXPECT_EQ(outcome.standardOutput, "out put");
    EXPECT_EQ(outcome.standardError, "oops");
    EXPECT_GT(outcome.pid, 0);
    EXPECT_TRUE(isGone(outcome.pid));
}

TEST(ChildProcessConcurrencyTest, ArgumentsReachTheChildUninterpreted) {
    const test::TemporaryFolder folder("child");
    const std::string marker = (folder / "touched").string();
    ChildProcessOptions options;
    options.executable = "/bin/echo";
    // Shell syntax that a shell would expand or run; echo prints it literally, and the marker file
    // must not exist afterwards.
    options.arguments = {"$(touch " + marker + ")", "*", "a;b", "'q'"};
    auto outcome = runChildProcess(options, 10s);
    EXPECT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.standardOutput, "$(touch " + marker + ") * a;b 'q'\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ChildProcessConcurrencyTest, ReadsNothingAndInheritsNoDescriptorOrIgnoredSignal) {
    // Standard input is /dev/null: cat ends at once instead of waiting for the test's input.
    ChildProcessOptions cat;
    cat.executable = "/bin/cat";
    auto catOutcome = runChildProcess(cat, 10s);
    EXPECT_TRUE(catOutcome.succeeded());
    EXPECT_EQ(catOutcome.standardOutput, "");

    // A descriptor of ours without close-on-exec, and SIGPIPE ignored as the helpers do.
    const int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
    ASSERT_GE(leaked, 100);
    // An ignored disposition normally survives exec, so the child would inherit it unless the
    // launcher resets it; the previous handler is restored right after the run.
    auto* previous = ::signal(SIGPIPE, SIG_IGN);
    // Inside sh -c, $$ is the child's own pid, so this lists the child's open descriptors and then
    // prints its ignored-signal mask.
    auto outcome = runChildProcess(shell("ls /proc/$$/fd; grep SigIgn /proc/$$/status"), 10s);
    ::signal(SIGPIPE, previous);
    ::close(leaked);
    EXPECT_TRUE(outcome.succeeded());
    std::istringstream lines(outcome.standardOutput);
    std::string line;
    std::vector<std::string> descriptors;
    std::string ignored;
    // The SigIgn line is set apart; every other line is a descriptor number from ls.
    while (std::getline(lines, line)) {
        if (line.rfind("SigIgn:", 0) == 0) {
            ignored = line;
        } else {
            descriptors.push_back(line);
        }
    }
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"})) << outcome.standardOutput;
    // Signals 1 to 31 come with their default handling; the C library keeps its two internal
    // real-time signals (32 and 33) to itself.
    ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0u) << outcome.standardOutput;
    // The mask is hex with bit n-1 for signal n, and 0x7FFFFFFF keeps signals 1 to 31; an
    // inherited ignored SIGPIPE (13) would leave bit 0x1000 set. substr(8) skips "SigIgn:" and its
    // tab.
    EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & 0x7FFFFFFFull, 0u) << ignored;
}

TEST(ChildProcessConcurrencyTest, HangingChildIsTerminatedWithWhatItStarted) {
    // The shell starts a grandchild and waits: SIGTERM goes to the whole group.
    const auto started = std::chrono::steady_clock::now();
    // The third argument is the grace period before SIGKILL; the shell prints the sleeping
    // grandchild's pid first.
    auto outcome = runChildProcess(shell("sleep 30 & echo $!; wait"), 2s, 10s);  // 2 s: time to start even when loaded
    // Far below the 10 s grace and the 30 s sleep, so SIGTERM alone ended the group.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_FALSE(outcome.killed);
    EXPECT_FALSE(outcome.succeeded());
    EXPECT_EQ(outcome.terminationSignal, SIGTERM);
    EXPECT_TRUE(isGone(outcome.pid));
    // atoi stops at the newline after the echoed pid.
    const pid_t grandchild = std::atoi(outcome.standardOutput.c_str());
    ASSERT_GT(grandchild, 0) << outcome.standardOutput;
    EXPECT_TRUE(eventually([&] { return !processIsRunning(grandchild); }));
}

TEST(ChildProcessConcurrencyTest, ChildIgnoringTerminationIsKilledAfterTheGracePeriod) {
    // The trap makes the shell ignore SIGTERM, so after the 3 s timeout and 300 ms of grace only
    // SIGKILL ends it.
    auto outcome = runChildProcess(shell("trap '' TERM; echo ready; while :; do sleep 1; done"), 3s, 300ms);
    EXPECT_EQ(outcome.standardOutput, "ready\n");
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_TRUE(outcome.killed);
    EXPECT_EQ(outcome.terminationSignal, SIGKILL);
    EXPECT_TRUE(isGone(outcome.pid));
}

TEST(ChildProcessConcurrencyTest, HandleReportsAChildThatIgnoresTerminationAsRunning) {
    const test::TemporaryFolder folder("child");
    const std::string ready = (folder / "ready").string();
    // The file is created only after the trap is in place, so the test never sends SIGTERM before
    // the child ignores it.
    auto child = ChildProcess::launch(shell("trap '' TERM; : > \"$1\"; while :; do sleep 1; done", {ready}));
    const pid_t pid = child->pid();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }));
    child->terminate();
    EXPECT_FALSE(child->waitForExit(300ms));
    EXPECT_TRUE(child->isRunning());
    EXPECT_TRUE(processIsRunning(pid));
    child->kill();
    ASSERT_TRUE(child->waitForExit(10s));
    EXPECT_FALSE(child->isRunning());
    EXPECT_EQ(child->outcome().terminationSignal, SIGKILL);
    EXPECT_TRUE(isGone(pid));
    child->terminate();  // after the end: no signal to a pid that may be someone else's now
}

// The wait for a child's end counts the time this process runs on the given clock: neither real
// time nor a stop of ours (the clock far ahead once we are continued) gives up on a child that
// is still running; time we run afterwards does.
TEST(ChildProcessConcurrencyTest, AStopIsNotCountedAgainstTheWaitForTheEnd) {
    auto clock = std::make_shared<ManualClock>();
    auto options = shell("sleep 30");
    options.clock = clock;
    auto child = ChildProcess::launch(options);
    auto waiting = std::async(std::launch::async, [&] { return child->waitForExit(100ms); });
    // The manual clock has not moved, so the 100 ms bound cannot run out however much real time
    // passes.
    EXPECT_NE(waiting.wait_for(300ms), std::future_status::ready) << "the clock has not moved";
    clock->advance(std::chrono::hours(1));  // stopped and continued
    // A one-hour jump may use up one slice of the bound at most, not the whole bound.
    EXPECT_NE(waiting.wait_for(50ms), std::future_status::ready) << "a stop counts one look at most";
    const uint64_t continued = clock->uptimeNanoseconds();
    // Advances the clock in 10 ms steps until the wait returns; at least the bound minus one slice
    // must have passed after the jump.
    ASSERT_TRUE(test::moveClockUntil(*clock, 10ms, [&] { return waiting.wait_for(1ms) == std::future_status::ready; }));
    EXPECT_GE(clock->uptimeNanoseconds() - continued, static_cast<uint64_t>((100ms - RunningTimeBound::slice).count()));
    EXPECT_FALSE(waiting.get());
    EXPECT_TRUE(child->isRunning());
    child->kill();
    EXPECT_TRUE(child->waitForExit(1h));  // ends without the clock moving: the end wakes the wait
}

TEST(ChildProcessConcurrencyTest, DroppedHandleEndsAndReapsItsChild) {
    auto child = ChildProcess::launch(shell("sleep 30"));
    const pid_t pid = child->pid();
    EXPECT_TRUE(child->isRunning());
    // Dropping the last handle must end and reap a child that is still running.
    child.reset();
    EXPECT_TRUE(eventually([&] { return isGone(pid); }));
}

TEST(ChildProcessConcurrencyTest, OutputPastTheLimitIsDroppedWithoutBlockingTheChild) {
    // 300000 bytes on standard output and 5000 on standard error, each above the 1000-byte limit.
    auto options = shell("head -c 300000 /dev/zero; head -c 5000 /dev/zero >&2");
    options.outputLimit = 1000;
    auto outcome = runChildProcess(options, 10s);
    // Success shows the excess was read and dropped, so the child was never left blocked on a full
    // pipe.
    EXPECT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.standardOutput.size(), 1000u);
    EXPECT_EQ(outcome.standardError.size(), 1000u);
    EXPECT_TRUE(outcome.outputTruncated);
}

TEST(ChildProcessConcurrencyTest, MissingExecutableIsALaunchError) {
    ChildProcessOptions options;
    options.executable = "/nonexistent/osascript";
    try {
        ChildProcess::launch(options);
        FAIL() << "launched";
    } catch (const ChildProcessError& error) {
        // A missing executable surfaces as the launch's errno, ENOENT.
        EXPECT_EQ(error.code, ENOENT);
    }
    // An empty path fails as well, and runChildProcess lets the error through.
    options.executable = "";
    EXPECT_THROW(runChildProcess(options, 1s), ChildProcessError);
}

TEST(ChildProcessConcurrencyTest, ManyChildrenAtOnceFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Each child echoes its own number, t * 10 + i, so output mixed up between
                // concurrent children fails the match; 4 threads times 5 runs gives the 20
                // expected.
                auto outcome = runChildProcess(shell("echo $1", {std::to_string(t * 10 + i)}), 10s);
                if (outcome.succeeded() && outcome.standardOutput == std::to_string(t * 10 + i) + "\n") ++good;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 20);
}

}  // namespace
}  // namespace norvel2
