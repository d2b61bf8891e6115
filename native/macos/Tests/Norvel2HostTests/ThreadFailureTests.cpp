#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "Norvel2Host/DiagnosticLines.h"
#include "Norvel2Host/ExitPath.h"
#include "Norvel2Host/ExitStatus.h"
#include "Norvel2Host/HelperStart.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/RunLoop.h"
#include "Norvel2Platform/Dispatch/TaskQueue.h"

namespace norvel2 {
namespace {

// A failure that escapes a thread of a helper ends it through its one end, never by an abort.
// Each story is a helper's shape (an end whose give-back writes a line, a start, a main loop)
// run under runHelper, the helpers' own main, in a child process of the test.

[[noreturn]] void failOn(const char* thread) {
    setCurrentThreadName(thread);
    throw std::runtime_error("boom");
}

std::shared_ptr<ExitPath> endThatGivesBack() {
    ExitPath::Options options;
    options.mainLoop = &RunLoop::main();
    auto end = makeHelperEnd(std::move(options));
    end->setGiveBack([] { writeDiagnosticLine("GIVEN_BACK"); });
    return end;
}

int workerFailsOnceStarted(int, char**) {
    const auto end = endThatGivesBack();
    startThroughEnd(*end, [] { writeDiagnosticLine("STARTED"); });
    std::thread([] { failOn("probe.worker"); }).detach();
    RunLoop::main().run();
    return 0;
}

int workerFailsBeforeTheEndExists(int, char**) {
    std::thread([] { failOn("probe.worker"); }).join();
    return 0;
}

int startFailsOnceTheEndExists(int, char**) {
    const auto end = endThatGivesBack();
    startThroughEnd(*end, [] { failOn("probe.main"); });
    return 0;
}

int endThreadFails(int, char**) {
    const auto end = endThatGivesBack();
    startThroughEnd(*end, [] { writeDiagnosticLine("STARTED"); });
    // Not an exception: std::terminate itself, as a noexcept function that throws calls it.
    end->queue().async([] { std::terminate(); });
    RunLoop::main().run();
    return 0;
}

// Standard error's queue fails on its own thread, in the middle of its bookkeeping under its lock:
// the notice for a dropped line finds no memory. The lines go to a pipe the story fills first, so
// the thread is still writing the first line when the second is dropped; the story then empties
// the pipe, and the end passes on what came after (the test reads standard error).
int standardErrorsThreadFailsUnderItsLock(int, char**) {
    const int seen = ::dup(STDERR_FILENO);
    int lines[2];
    if (seen < 0 || ::pipe2(lines, O_CLOEXEC) != 0) return 99;
    ::fcntl(lines[1], F_SETFL, O_NONBLOCK);
    static char filler[4096];
    std::size_t filled = 0;
    for (ssize_t n; (n = ::write(lines[1], filler, sizeof filler)) > 0;) filled += static_cast<std::size_t>(n);
    static DiagnosticLines route(lines[1], 64, systemClock(), [](uint64_t) -> std::string { throw std::bad_alloc(); });
    routeDiagnosticLines(route);

    ExitPath::Options options;
    options.mainLoop = &RunLoop::main();
    options.end = [read = lines[0], seen](const ExitPath::Ending& ending) {
        ::fcntl(read, F_SETFL, O_NONBLOCK);
        char bytes[4096];
        for (ssize_t n; (n = ::read(read, bytes, sizeof bytes)) > 0;) {
            if (::write(seen, bytes, static_cast<std::size_t>(n)) != n) break;
        }
        endProcess(ending);
    };
    auto end = makeHelperEnd(std::move(options));
    end->setGiveBack([] { writeDiagnosticLine("GIVEN_BACK"); });
    startThroughEnd(*end, [] {});

    writeDiagnosticLine("FIRST");                // the thread comes, and waits for room in the pipe
    writeDiagnosticLine(std::string(100, 'x'));  // past the bound: dropped and counted
    for (std::size_t left = filled; left > 0;) {
        const ssize_t n = ::read(lines[0], filler, std::min(left, sizeof filler));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 98;
        left -= static_cast<std::size_t>(n);
    }
    RunLoop::main().run();
    return 0;
}

struct Story {
    const char* name;
    int (*body)(int, char**);
    int status;
    const char* standardError;  // the whole of it
};

void PrintTo(const Story& story, std::ostream* out) { *out << story.name; }

class ThreadFailureDeathTest : public ::testing::TestWithParam<Story> {};

TEST_P(ThreadFailureDeathTest, EndsThroughTheOneEndWithItsLineAndStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Story& story = GetParam();
    char program[] = "probe";
    char* argv[] = {program, nullptr};
    EXPECT_EXIT(std::exit(runHelper(1, argv, story.body)), ::testing::ExitedWithCode(story.status),
                story.standardError);
}

INSTANTIATE_TEST_SUITE_P(Stories, ThreadFailureDeathTest,
                         ::testing::Values(
                             // The give-back comes first, then the failure's line and status.
                             Story{"AWorkerOnceStarted", workerFailsOnceStarted, ExitStatus::internalFailure,
                                   "^STARTED\nGIVEN_BACK\nUNCAUGHT_ERROR:probe.worker:boom\n$"},
                             // Nothing of the helper's runs yet: the start's refusal.
                             Story{"AWorkerBeforeTheEndExists", workerFailsBeforeTheEndExists, ExitStatus::startFailed,
                                   "^UNCAUGHT_ERROR:probe.worker:boom\nHELPER_START_FAILED\n$"},
                             // A start that fails once the end exists ends through it, given back as at any end.
                             Story{"TheStartOnceTheEndExists", startFailsOnceTheEndExists, ExitStatus::startFailed,
                                   "^UNCAUGHT_ERROR:start:boom\nGIVEN_BACK\nHELPER_START_FAILED\n$"},
                             // The lock is let go before the failure leaves the thread: the end's
                             // lines still get out, written directly.
                             Story{"StandardErrorsThreadUnderItsLock", standardErrorsThreadFailsUnderItsLock,
                                   ExitStatus::internalFailure,
                                   "^FIRST\nGIVEN_BACK\nUNCAUGHT_ERROR:Norvel2.stderr:std::bad_alloc\n$"},
                             // No one is left to run the end: the process ends at once.
                             Story{"TheEndsOwnThread", endThreadFails, ExitStatus::internalFailure,
                                   "^STARTED\nUNCAUGHT_ERROR:Norvel2.end:terminate\n$"}),
                         [](const ::testing::TestParamInfo<Story>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvel2
