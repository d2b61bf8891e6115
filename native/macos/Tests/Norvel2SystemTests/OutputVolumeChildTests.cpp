/*
 * Drives SystemOutputVolume through real child processes. launchTool wraps a ChildProcess in an
 * OutputVolumeScript whose callbacks all share that child. StandInTool writes a shell script into
 * a temporary folder; the script logs the first line of each script it is given and, according to
 * its mode file, answers, fails, hangs or ignores TERM. StandInTool::runner builds an
 * OutputVolumeRunner whose report and launch callbacks record stuck lines and launched pids under
 * one mutex, so the tests can read both while the runner works. The tests cover a normal write and
 * read, reaping after a failure, termination at the limit, a tool that stays stuck until released,
 * and a launcher that throws.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "Norvel2Platform/Process/ChildProcess.h"
#include "Norvel2Platform/Process/ProcessInfo.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"
#include "Norvel2Platform/Text/WhitespaceTrimming.h"
#include "Norvel2System/Volume/OutputVolumeError.h"
#include "Norvel2System/Volume/SystemOutputVolume.h"
#include "TemporaryFolder.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Starts `executable` -e <script> as a child process, as the script tool would be started; its
// waits follow the runner's clock. The answer is one short line; anything longer is not one.
OutputVolumeScript launchTool(const std::string& executable, const std::string& script,
                              const std::shared_ptr<Clock>& clock) {
    ChildProcessOptions options;
    options.executable = executable;
    options.arguments = {"-e", script};
    // Output over 64 KiB comes back flagged as truncated, and output() below then refuses it.
    options.outputLimit = 64 * 1024;
    options.clock = clock;
    // Each lambda below captures this shared_ptr, so the child outlives launchTool for as long as
    // the handle's callbacks exist.
    std::shared_ptr<ChildProcess> child = ChildProcess::launch(options);
    OutputVolumeScript handle;
    handle.pid = child->pid();
    handle.isRunning = [child] { return child->isRunning(); };
    handle.waitUntil = [child](uint64_t deadline) { return child->waitUntil(deadline); };
    handle.terminate = [child] { child->terminate(); };
    handle.output = [child] {
        const ChildProcessOutcome outcome = child->outcome();
        // Each of these maps to the unavailable domain: a nonzero exit (mode fail exits 1),
        // truncated output, or bytes that are not well-formed UTF-8.
        if (outcome.exitStatus != 0 || outcome.outputTruncated || !isWellFormedUTF8(outcome.standardOutput)) {
            throw OutputVolumeError(OutputVolumeError::unavailable);
        }
        // Trimming turns the state file's "50|false\n" into "50|false", the form the parser is
        // given.
        return trimWhitespaceAndNewlines(outcome.standardOutput);
    };
    return handle;
}

// Only OutputVolumeError is caught; any other exception leaves the helper, and a call that returns
// gives "none".
template <class Call>
std::string failureDomainOf(Call&& call) {
    try {
        call();
    } catch (const OutputVolumeError& error) {
        return error.domain;
    }
    return "none";
}

// A stand-in for the script tool, started by launchTool as `<tool> -e <script>`: it logs the
// first line of each script, and by the mode file answers from a state file, fails, hangs, or
// ignores termination until the test releases it.
class StandInTool {
public:
    StandInTool() {
        const std::string dir = folder_.path().string();
        // The folder path is embedded in single quotes. For a write, `set -- $2` splits the script
        // into words, so for "set volume output volume 50 output muted true" $5 is 50 and $8 is
        // true, and the state becomes "50|true". Any other script prints the state file. A mode
        // that matches no case in the first case, such as answer, falls through to that second
        // case.
        std::ofstream(folder_ / "tool") << "#!/bin/sh\n"
                                           "dir='"
                                        << dir
                                        << "'\n"
                                           "printf '%s\\n' \"$2\" | head -n 1 >> \"$dir/log\"\n"
                                           "case \"$(cat \"$dir/mode\")\" in\n"
                                           "  hang) sleep 30; exit 0 ;;\n"
                                           "  ignore) trap '' TERM\n"
                                           "    while [ ! -e \"$dir/release\" ]; do sleep 0.02; done; exit 0 ;;\n"
                                           "  fail) exit 1 ;;\n"
                                           "esac\n"
                                           "case \"$2\" in\n"
                                           "  'set volume output volume '*) set -- $2\n"
                                           "    printf '%s|%s\\n' \"$5\" \"$8\" > \"$dir/state\" ;;\n"
                                           "  *) cat \"$dir/state\" ;;\n"
                                           "esac\n";
        ::chmod((folder_ / "tool").c_str(), 0755);
        set("state", "50|false\n");
        // The tool starts at volume 50, not muted, and in answer mode.
        mode("answer");
    }

    void mode(const std::string& value) { set("mode", value + "\n"); }
    // An empty release file is enough, because ignore mode only polls for its existence every 0.02
    // s.
    void release() { set("release", ""); }

    // When nothing has been launched yet, the log file does not exist and the result is empty.
    std::vector<std::string> log() const {
        std::ifstream in(folder_ / "log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The pid the launcher gave the last script, known even when the tool was ended early.
    pid_t lastPid() {
        // Returns 0 when nothing has been launched, which the tests rule out with ASSERT_GT before
        // they use the pid.
        std::lock_guard<std::mutex> guard(mutex_);
        return pids_.empty() ? 0 : pids_.back();
    }

    // The timeout is in seconds. The report callback collects stuck lines, and the launcher
    // records each pid as soon as the launch returns, before the runner can terminate the child.
    std::shared_ptr<OutputVolumeRunner> runner(double timeout) {
        const std::string tool = (folder_ / "tool").string();
        return std::make_shared<OutputVolumeRunner>(
            timeout,
            [this](const std::string& line) {
                std::lock_guard<std::mutex> guard(mutex_);
                lines_.push_back(line);
            },
            [this, tool](const std::string& script, const std::shared_ptr<Clock>& clock) {
                OutputVolumeScript handle = launchTool(tool, script, clock);
                std::lock_guard<std::mutex> guard(mutex_);
                // A handle without a pid is recorded as 0.
                pids_.push_back(handle.pid.value_or(0));
                return handle;
            });
    }
    std::vector<std::string> reported() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

private:
    void set(const std::string& name, const std::string& text) {
        // Written aside and renamed, so the stand-in never reads half a file.
        std::ofstream(folder_ / (name + ".new")) << text;
        std::filesystem::rename(folder_ / (name + ".new"), folder_ / name);
    }

    // Declared first, so the folder exists before the constructor body writes the tool into it.
    test::TemporaryFolder folder_{"volume"};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<pid_t> pids_;
};

// The first line of the read script, as the tool logs it.
const std::string readLine = "set s to get volume settings";

TEST(OutputVolumeChildConcurrencyTest, StandInAnswersWritesAndReads) {
    StandInTool tool;
    SystemOutputVolume volume(tool.runner(10.0));
    // 49.5 is written as 50, and the write then reads the state back, which is why the log holds
    // two read lines after this and the next call.
    EXPECT_EQ(volume.write("mac-default-output", 49.5, true), (OutputVolumeState{"mac-default-output", 50, true}));
    EXPECT_EQ(volume.read(), (OutputVolumeState{"mac-default-output", 50, true}));
    EXPECT_EQ(tool.log(),
              (std::vector<std::string>{"set volume output volume 50 output muted true", readLine, readLine}));
    tool.mode("fail");
    // A failing script maps to unavailable and is not treated as stuck, so nothing is reported.
    EXPECT_EQ(failureDomainOf([&] { volume.read(); }), "OUTPUT_VOLUME_UNAVAILABLE");
    // processStatus has no value once the child has been waited for.
    EXPECT_TRUE(eventually([&] { return !processStatus(tool.lastPid()).has_value(); }));  // reaped, no zombie
    EXPECT_TRUE(tool.reported().empty());
}

TEST(OutputVolumeChildConcurrencyTest, HangingStandInIsTerminatedAtTheLimit) {
    StandInTool tool;
    auto runner = tool.runner(0.3);
    SystemOutputVolume volume(runner);
    tool.mode("hang");
    const auto started = std::chrono::steady_clock::now();
    // The 0.3 s limit expires long before the 30 s sleep, so the child is terminated and the call
    // gives the timeout domain.
    EXPECT_EQ(failureDomainOf([&] { volume.read(); }), "OUTPUT_VOLUME_TIMEOUT");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 300ms);
    // The upper bound shows the call did not wait for the sleep to finish.
    EXPECT_LT(took, 5s);
    const pid_t pid = tool.lastPid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return !processStatus(pid).has_value(); }));
    EXPECT_TRUE(runner->resume());  // the terminated tool has ended: nothing stuck
    EXPECT_TRUE(tool.reported().empty());
}

TEST(OutputVolumeChildConcurrencyTest, StandInIgnoringTerminationStaysStuckUntilItEndsThenOnlyTheLastWriteIsReplayed) {
    StandInTool tool;
    auto runner = tool.runner(2.0);  // the real limit; the stand-in must set its trap before it
    SystemOutputVolume volume(runner);
    tool.mode("ignore");
    EXPECT_EQ(failureDomainOf([&] { volume.write("mac-default-output", 20, false); }), "OUTPUT_VOLUME_TIMEOUT");
    const pid_t pid = tool.lastPid();
    ASSERT_GT(pid, 0);
    // The TERM trap keeps the script alive in its release loop after the timeout.
    EXPECT_TRUE(processIsRunning(pid));  // it was asked to end and did not

    // While the child runs, even a read is refused; this is also the moment the single stuck line
    // is reported.
    EXPECT_EQ(failureDomainOf([&] { volume.read(); }), "OUTPUT_VOLUME_UNAVAILABLE");
    const auto lines = tool.reported();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "OUTPUT_VOLUME_SCRIPT_STUCK:pid=" + std::to_string(pid) + ":ageMs=";
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    // std::stol stops at the first non-digit. The age is at least the 2.0 s limit, i.e. 2000 ms.
    EXPECT_GE(std::stol(lines[0].substr(prefix.size())), 2000);

    // Both writes are refused; only the second one, 70 and muted, is kept for replay.
    EXPECT_EQ(failureDomainOf([&] { volume.write("mac-default-output", 30, false); }), "OUTPUT_VOLUME_UNAVAILABLE");
    EXPECT_EQ(failureDomainOf([&] { volume.write("mac-default-output", 70, true); }), "OUTPUT_VOLUME_UNAVAILABLE");
    EXPECT_TRUE(volume.resumeRefusedWrite());
    EXPECT_TRUE(processIsRunning(pid));
    EXPECT_EQ(tool.log().size(), 1u);  // nothing else started while it runs
    EXPECT_EQ(tool.reported().size(), 1u);

    // The mode must change before the release. Otherwise the replayed write would still see ignore
    // mode, find the release file already there, and exit 0 without writing the state.
    tool.mode("answer");
    tool.release();
    // Polls until the kept write has been replayed and nothing is held any longer.
    EXPECT_TRUE(eventually([&] { return !volume.resumeRefusedWrite(); }));
    EXPECT_FALSE(processStatus(pid).has_value());
    // The refused write of 30 was never run; only the kept write of 70 follows the stuck one.
    EXPECT_EQ(tool.log(), (std::vector<std::string>{"set volume output volume 20 output muted false",
                                                    "set volume output volume 70 output muted true"}));
    EXPECT_EQ(volume.read(), (OutputVolumeState{"mac-default-output", 70, true}));
    EXPECT_EQ(tool.reported().size(), 1u);
}

// With no such executable, ChildProcess::launch throws, run passes that ChildProcessError on, and
// the runner is not left waiting.
TEST(OutputVolumeChildConcurrencyTest, MissingToolIsTheLaunchersError) {
    OutputVolumeRunner runner(
        2.0, [](const std::string&) {},
        [](const std::string& script, const std::shared_ptr<Clock>& clock) {
            return launchTool("/nonexistent/osascript", script, clock);
        });
    EXPECT_THROW(runner.run(std::string(SystemOutputVolume::readScript), false), ChildProcessError);
    EXPECT_FALSE(runner.waiting());
}

}  // namespace
}  // namespace norvel2
