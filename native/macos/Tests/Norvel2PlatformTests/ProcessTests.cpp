/*
 * Checks the process-inspection helpers against real processes: this process, its parent, a forked
 * child that has been reaped, and a child left as a zombie. It also checks generated UUIDs,
 * SignalPipe delivering signals to a RunLoop, and StandardOutputGuard in a forked child whose
 * standard output and error are pipes. Each forked child reports back through its exit status or a
 * pipe, and the parent reaps it with waitpid before asserting.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "Norvel2Platform/Dispatch/RunLoop.h"
#include "Norvel2Platform/Process/ProcessInfo.h"
#include "Norvel2Platform/Process/SignalPipe.h"
#include "Norvel2Platform/Process/StandardOutputGuard.h"
#include "Norvel2Platform/Process/UUID.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;

// Start times are compared against this, so it must be the wall clock in microseconds rather than
// a monotonic one.
uint64_t wallClockMicroseconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// A child that has exited and been reaped: its pid names no process.
pid_t reapedChild() {
    // The child exits at once, and the parent reaps it before returning, so the returned pid no
    // longer names a process.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

TEST(ProcessInfoTest, DescribesThisProcess) {
    const pid_t self = getpid();
    EXPECT_TRUE(processIsAlive(self));

    auto started = processStartTimeMicroseconds(self);
    ASSERT_TRUE(started.has_value());
    const uint64_t now = wallClockMicroseconds();
    // Together with the next line this gives a window: started no later than one second after now,
    // and no earlier than one day before it.
    EXPECT_LE(*started, now + 1'000'000);  // boot time has one-second resolution
    EXPECT_GT(*started, now - 24ull * 3600 * 1'000'000);
    // The whole optional is compared, so a second call that returned nothing would also fail.
    EXPECT_EQ(processStartTimeMicroseconds(self), started);  // stable identity

    auto path = processExecutablePath(self);
    ASSERT_TRUE(path.has_value());
    // Only the part after the last slash is compared, so the test binary may be built in any
    // folder.
    EXPECT_EQ(path->substr(path->rfind('/') + 1), "Norvel2PlatformTests");
}

TEST(ProcessInfoTest, ParentIsAliveAndStartedEarlier) {
    auto own = processStartTimeMicroseconds(getpid());
    auto parent = processStartTimeMicroseconds(getppid());
    ASSERT_TRUE(own && parent);
    // Equal start times are allowed.
    EXPECT_LE(*parent, *own);
    EXPECT_TRUE(processIsAlive(getppid()));
}

TEST(ProcessInfoTest, DeadChildAndNonProcessIdsAreGone) {
    const pid_t dead = reapedChild();
    // pid 0 and -1 are not single processes for kill(), so none of the three helpers may report
    // anything for them.
    for (pid_t pid : {dead, pid_t{0}, pid_t{-1}}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(processIsAlive(pid));
        EXPECT_FALSE(processStartTimeMicroseconds(pid).has_value());
        EXPECT_FALSE(processExecutablePath(pid).has_value());
    }
}

TEST(ProcessInfoTest, StatusGivesTheParentAndTellsAZombieApart) {
    auto own = processStatus(getpid());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->parent, getppid());
    // parentProcessID must agree with the parent field that processStatus reports.
    EXPECT_EQ(parentProcessID(getpid()), getppid());
    EXPECT_FALSE(own->zombieOrExiting());
    EXPECT_TRUE(processIsRunning(getpid()));

    // An ended child that nobody has reaped yet: kill(pid, 0) still finds it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    // The deadline bounds the polling, so a child that never shows 'Z' fails at the assertions
    // below instead of hanging the run.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::optional<ProcessStatus> status;
    while (std::chrono::steady_clock::now() < deadline) {
        status = processStatus(child);
        if (status && status->state == 'Z') break;
        // On its way there it may show as still running but exiting.
        if (status && status->exiting) {
            EXPECT_TRUE(status->zombieOrExiting());
        }
        ::usleep(1000);  // polling a state the kernel gives no event for
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->state, 'Z');
    EXPECT_TRUE(status->zombieOrExiting());
    EXPECT_EQ(status->parent, getpid());
    // A zombie still counts as alive but not as running; this pair is what tells it apart from a
    // live child.
    EXPECT_TRUE(processIsAlive(child));
    EXPECT_FALSE(processIsRunning(child));
    int ignored = 0;
    // Reaping removes the zombie, and from then on every query for that pid answers nothing.
    ASSERT_EQ(waitpid(child, &ignored, 0), child);
    EXPECT_FALSE(processStatus(child).has_value());
    EXPECT_FALSE(parentProcessID(child).has_value());
    EXPECT_FALSE(processIsRunning(child));
    EXPECT_FALSE(processStatus(0).has_value());
}

TEST(ProcessInfoTest, UUIDsAreUpperCaseAndFresh) {
    // Random (version 4) UUIDs: 8-4-4-4-12 upper-case hexadecimal digits.
    auto wellFormed = [](const std::string& id) {
        // Index 14 holds the version digit and index 19 the variant digit, which must be 8, 9, A
        // or B.
        if (id.size() != 36 || id[14] != '4' || std::string("89AB").find(id[19]) == std::string::npos) return false;
        for (size_t i = 0; i < id.size(); ++i) {
            // Hyphens at 8, 13, 18 and 23 make the 8-4-4-4-12 groups, and every other position
            // must be an upper-case hex digit.
            const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphen != (id[i] == '-')) return false;
            if (!hyphen && std::string("0123456789ABCDEF").find(id[i]) == std::string::npos) return false;
        }
        return true;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = makeUUIDString();
        EXPECT_TRUE(wellFormed(id)) << id;
        seen.insert(id);
    }
    // 100 distinct entries in the set mean no id repeated.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(SignalPipeTest, SignalReachesTheRunLoopHandler) {
    RunLoop loop;
    std::vector<int> received;
    {
        // The callback records each signal and stops the loop once both have arrived, which ends
        // runFor early.
        SignalPipe pipe(loop, {SIGUSR1, SIGUSR2}, [&](int signal) {
            received.push_back(signal);
            if (received.size() == 2) loop.stop();
        });
        // The handler runs on the loop, not inside the signal handler.
        ASSERT_EQ(raise(SIGUSR2), 0);
        ASSERT_EQ(raise(SIGUSR1), 0);
        EXPECT_TRUE(received.empty());
        // At most 2000 slices of 5 ms, about ten seconds, before giving up.
        for (int slice = 0; slice < 2000 && received.size() < 2; ++slice) loop.runFor(5ms);
    }
    // Delivered in the order they were raised, SIGUSR2 first.
    EXPECT_EQ(received, (std::vector<int>{SIGUSR2, SIGUSR1}));
    // The old disposition is back.
    struct sigaction now {};
    // Read after the pipe's scope has ended, so it is the destructor that restored the default
    // disposition.
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// Reads until end of file, which comes only once every write end is closed; that is why the parent
// closes its copies before calling this.
std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

TEST(StandardOutputGuardProcessTest, StrayPrintsGoToStandardErrorAndFramesToThePrivateDescriptor) {
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Pointing the child's descriptors 1 and 2 at the pipes, then closing the originals,
        // leaves the exiting child holding the last write ends, so the parent's reads end.
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        ignoreBrokenPipeSignal();
        const int frames = guardStandardOutput();
        // A second call must return the same descriptor, and that descriptor must not be standard
        // output itself; exit codes 3 to 6 say which check failed.
        if (guardStandardOutput() != frames || frames == STDOUT_FILENO) _exit(3);
        if (write(STDOUT_FILENO, "library noise\n", 14) != 14) _exit(4);
        if (write(frames, "{\"frame\":1}\n", 12) != 12) _exit(5);
        // The frame descriptor must be close-on-exec, so programs the child executes do not
        // inherit it.
        if ((fcntl(frames, F_GETFD) & FD_CLOEXEC) == 0) _exit(6);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    const std::string stdoutText = readAll(out[0]);
    const std::string stderrText = readAll(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The frame reaches the original standard output, and the stray write lands on standard error.
    EXPECT_EQ(stdoutText, "{\"frame\":1}\n");
    EXPECT_EQ(stderrText, "library noise\n");
}

}  // namespace
}  // namespace norvel2
