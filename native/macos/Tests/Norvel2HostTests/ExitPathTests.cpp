#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "Norvel2Host/ExitPath.h"
#include "Norvel2Host/FrameWriter.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/RunLoop.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;

// The exit path with its main loop on a thread of the test and a manual clock; what it does
// is recorded in order instead of ending the test (the same seam the helpers' end uses).
class ExitPathOnManualClock : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(output_), 0);
        writer_ = std::make_unique<FrameWriter>(
            output_[1], "HOST", "TYPED_FRAME_WRITE_FAILED", [](int, std::string_view) {}, clock_);
        loopThread_ = std::thread([this] { loop_.run(); });
        ExitPath::Options options;
        options.mainLoop = &loop_;
        options.clock = clock_;
        options.end = [this](const ExitPath::Ending& ending) {
            record("end " + std::to_string(ending.status) + " signal " + std::to_string(ending.signal));
            std::lock_guard lock(mutex_);
            ended = true;
            ended_.notify_all();
        };
        options.diagnostic = [this](std::string_view line) { record("line " + std::string(line)); };
        options.giveBackLimit = 1500ms;
        path_ = ExitPath::make(std::move(options));
        path_->setOutput(writer_.get());
        path_->setGiveBack([this] {
            record("give back");
            giveBackThread_ = std::this_thread::get_id();
            Schema heartbeat;
            heartbeat.timestamp = "1";
            writer_->send(MessageType::heartbeat, heartbeat);  // dropped: the output is closed
            if (duringGiveBack_) duringGiveBack_();
        });
        path_->addLastStep([this] { record("last step"); });
        path_->wired();
    }

    void TearDown() override {
        loop_.stop();
        loopThread_.join();
        path_.reset();
        // The writer's thread may still be writing what was queued before the end: it is done
        // before the pipe it writes to goes.
        writer_.reset();
        ::close(output_[0]);
        ::close(output_[1]);
    }

    void record(std::string what) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(what));
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Asks for the end on this thread and waits until it has run to the test's `end`.
    void exitAndWait(int status, std::optional<std::string_view> line = std::nullopt) {
        path_->exit(status, line);
        waitForEnd();
    }
    // As a signal the end forwards ends the helper, but asked on this thread.
    void exitBySignalAndWait(int signal) {
        path_->exit(bySignal(signal));
        waitForEnd();
    }
    static ExitPath::Ending bySignal(int signal) { return {.status = 128 + signal, .signal = signal}; }
    void waitForEnd() {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return ended; });
    }

    // Runs `work` on a thread of its own; true once it has returned within the deadline, the
    // clock moving a tenth of a second at a time meanwhile when `advancing`.
    bool runsToItsEnd(std::function<void()> work, bool advancing) {
        auto finished = std::async(std::launch::async, std::move(work));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (finished.wait_for(5ms) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (advancing) clock_->advance(100ms);
        }
        return true;
    }

    bool outputIsEmpty() {
        ::close(output_[1]);
        output_[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        char byte;
        return ::read(output_[0], &byte, 1) == 0;
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    RunLoop loop_{clock_};
    std::thread loopThread_;
    int output_[2] = {-1, -1};
    std::unique_ptr<FrameWriter> writer_;
    std::shared_ptr<ExitPath> path_;
    std::function<void()> duringGiveBack_;
    std::thread::id giveBackThread_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool ended = false;
    std::vector<std::string> events_;
};

TEST_F(ExitPathOnManualClock, AnotherThreadWaitsForTheMainThreadToGiveBack) {
    ASSERT_TRUE(runsToItsEnd([&] { exitAndWait(70, "TYPED_FRAME_WRITE_FAILED"); }, false));
    EXPECT_EQ(events(),
              (std::vector<std::string>{"give back", "last step", "line TYPED_FRAME_WRITE_FAILED", "end 70 signal 0"}));
    EXPECT_NE(giveBackThread_, std::this_thread::get_id());
    EXPECT_TRUE(path_->exiting());
}

// The one end of both helpers: its line, then the status.
TEST_F(ExitPathOnManualClock, AnEndWritesItsLineAndExits) {
    ASSERT_TRUE(runsToItsEnd([&] { exitAndWait(78, "INVALID_FRAME"); }, false));
    EXPECT_EQ(events(), (std::vector<std::string>{"give back", "last step", "line INVALID_FRAME", "end 78 signal 0"}));
}

TEST_F(ExitPathOnManualClock, AMainThreadRequestGivesBackItself) {
    loop_.async([&] { path_->exit(bySignal(SIGTERM)); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (events().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(events(), (std::vector<std::string>{"give back", "last step", "end 143 signal 15"}));
}

TEST_F(ExitPathOnManualClock, AWedgedMainThreadHoldsTheEndUpOnlyForTheBound) {
    std::promise<void> release;
    auto released = release.get_future().share();
    loop_.async([released] { released.wait(); });  // stuck in a platform call

    const uint64_t before = clock_->uptimeNanoseconds();
    ASSERT_TRUE(runsToItsEnd([&] { exitAndWait(86, "tap_storm"); }, true));
    EXPECT_GE(clock_->uptimeNanoseconds() - before, 2'000'000'000u);
    EXPECT_EQ(events(), (std::vector<std::string>{"last step", "line CLIPBOARD_GIVE_BACK_TIMEOUT", "line tap_storm",
                                                  "end 86 signal 0"}));

    // Free again, the main thread does not give back after the end.
    release.set_value();
    std::promise<void> ran;
    loop_.async([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(events().size(), 4u);
}

// The whole process is stopped (a debugger, a machine short of memory) while the main thread
// gives back, for longer than the bound, and then continued: the time it was stopped was no time
// the main thread had, so the give-back still runs once the process does.
TEST_F(ExitPathOnManualClock, AStopLongerThanTheBoundIsNotCountedAgainstTheGiveBack) {
    std::promise<void> release;
    auto released = release.get_future().share();
    loop_.async([released] { released.wait(); });  // stopped with the rest of the process

    auto ending = std::async(std::launch::async, [&] { exitAndWait(0); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!path_->exiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    clock_->advance(3s);  // continued: the clock has moved on while nothing ran
    // Staging, not synchronisation: the waiting thread takes its look at the moved clock before
    // the main thread runs again (either order must give back).
    std::this_thread::sleep_for(20ms);
    release.set_value();
    ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(events(), (std::vector<std::string>{"give back", "last step", "end 0 signal 0"}));
}

// A main thread that is stuck in earnest after such a stop still runs the bound out: the time
// the process runs afterwards counts.
TEST_F(ExitPathOnManualClock, AMainThreadStuckAfterAStopStillRunsTheBoundOut) {
    std::promise<void> release;
    auto released = release.get_future().share();
    loop_.async([released] { released.wait(); });  // stuck in a platform call

    auto ending = std::async(std::launch::async, [&] { exitAndWait(86, "tap_storm"); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!path_->exiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    clock_->advance(3s);
    const uint64_t afterTheStop = clock_->uptimeNanoseconds();
    ASSERT_TRUE(runsToItsEnd([&] { ending.wait(); }, true));
    EXPECT_GE(clock_->uptimeNanoseconds() - afterTheStop, 1'900'000'000u);
    EXPECT_EQ(events(), (std::vector<std::string>{"last step", "line CLIPBOARD_GIVE_BACK_TIMEOUT", "line tap_storm",
                                                  "end 86 signal 0"}));
    release.set_value();
}

// The main thread comes to the give-back late, near the end of the bound, and the give-back then
// waits for the target's read: it gets its own limit beyond the bound. One that finishes within
// it has given the text back before the end goes on; one that does not is on record.
struct LateGiveBack {
    const char* name;
    bool readComes;
    std::vector<std::string> events;
};

void PrintTo(const LateGiveBack& row, std::ostream* out) { *out << row.name; }

class ExitPathLateGiveBack : public ExitPathOnManualClock, public ::testing::WithParamInterface<LateGiveBack> {};

TEST_P(ExitPathLateGiveBack, GetsItsOwnLimitAndIsNotedWhenItDoesNotFinish) {
    const LateGiveBack& row = GetParam();
    std::promise<void> release;
    auto released = release.get_future().share();
    loop_.async([released] { released.wait(); });  // the main thread is busy
    std::promise<void> began;
    std::promise<void> read;
    auto readCame = read.get_future().share();
    duringGiveBack_ = [&] {
        began.set_value();
        readCame.wait();  // the target's read
        record("given back");
    };

    auto ending = std::async(std::launch::async, [&] { exitAndWait(86, "tap_storm"); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!path_->exiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    clock_->advance(1500ms);
    release.set_value();
    ASSERT_EQ(began.get_future().wait_for(10s), std::future_status::ready);
    clock_->advance(1s);  // past the bound, the give-back still running
    if (row.readComes) {
        // Staging, not synchronisation: the end takes its look at the spent bound first (either
        // order must give back before the end goes on).
        std::this_thread::sleep_for(20ms);
        clock_->advance(1s);
        read.set_value();
        ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
    } else {
        ASSERT_TRUE(runsToItsEnd([&] { ending.wait(); }, true));
        read.set_value();
    }
    std::promise<void> mainFree;
    loop_.async([&] { mainFree.set_value(); });
    ASSERT_EQ(mainFree.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(events(), row.events);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExitPathLateGiveBack,
    ::testing::Values(LateGiveBack{"ReadComesWithinItsLimit",
                                   true,
                                   {"give back", "given back", "last step", "line tap_storm", "end 86 signal 0"}},
                      LateGiveBack{"ReadNeverComes",
                                   false,
                                   {"give back", "last step", "line CLIPBOARD_GIVE_BACK_TIMEOUT", "line tap_storm",
                                    "end 86 signal 0", "given back"}}),
    [](const ::testing::TestParamInfo<LateGiveBack>& info) { return std::string(info.param.name); });

TEST_F(ExitPathOnManualClock, LaterRequestsNeitherEndAgainNorDeadlock) {
    // A message that fails while the main thread gives back asks again from there: dropped.
    bool returned = false;
    duringGiveBack_ = [&] {
        path_->exit(70, "TYPED_FRAME_WRITE_FAILED");
        returned = true;
    };
    ASSERT_TRUE(runsToItsEnd([&] { exitAndWait(86, "tap_storm"); }, false));
    EXPECT_TRUE(returned);
    // Another thread asking after the end does not end again.
    ASSERT_TRUE(runsToItsEnd([&] { exitAndWait(0); }, false));
    EXPECT_EQ(events(), (std::vector<std::string>{"give back", "last step", "line tap_storm", "end 86 signal 0"}));
    EXPECT_TRUE(outputIsEmpty()) << "a message was written after the exit began";
}

TEST_F(ExitPathOnManualClock, AMainThreadRequestAfterAnotherThreadsGivesBackInItsPlace) {
    // The main thread is busy in a request when another thread starts the exit; the request
    // then ends the helper too (its own failure, a "Shutdown"). The main thread gives back at
    // once instead of leaving the other thread to wait out the bound.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> asked;
    loop_.async([&, released] {
        released.wait();
        path_->exit(0);
        asked.set_value();
    });
    auto first = std::async(std::launch::async, [&] { exitAndWait(70, "TYPED_FRAME_WRITE_FAILED"); });
    while (!path_->exiting()) std::this_thread::sleep_for(1ms);
    release.set_value();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(asked.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(events(),
              (std::vector<std::string>{"give back", "last step", "line TYPED_FRAME_WRITE_FAILED", "end 70 signal 0"}));
}

// The end seals the pasteboard first, on the thread where it begins, before the main thread
// can run anything still queued for it.
TEST_F(ExitPathOnManualClock, TheSealComesFirstOnTheThreadThatBegins) {
    std::thread::id sealThread;
    path_->setSeal([&] {
        record("seal");
        sealThread = std::this_thread::get_id();
    });
    std::thread::id exitThread;
    ASSERT_TRUE(runsToItsEnd(
        [&] {
            exitThread = std::this_thread::get_id();
            exitBySignalAndWait(SIGQUIT);
        },
        false));
    EXPECT_EQ(events(), (std::vector<std::string>{"seal", "give back", "last step", "end 131 signal 3"}));
    EXPECT_EQ(sealThread, exitThread);
}

// Once an orderly stop has given back by itself, an end from another thread (the tap failing
// while the main thread waits for it to close) need not wait for the main thread: no delay and
// no false timeout line.
TEST_F(ExitPathOnManualClock, AfterAnOrderlyGiveBackAnEndDoesNotWaitForTheMainThread) {
    std::promise<void> marked;
    loop_.async([&] {
        path_->markGivenBack();
        marked.set_value();
    });
    ASSERT_EQ(marked.get_future().wait_for(10s), std::future_status::ready);
    std::promise<void> release;
    auto released = release.get_future().share();
    loop_.async([released] { released.wait(); });  // waiting for the tap's thread

    ASSERT_TRUE(runsToItsEnd([&] { exitAndWait(86, "tap_storm"); }, false));
    EXPECT_EQ(events(), (std::vector<std::string>{"last step", "line tap_storm", "end 86 signal 0"}));
    release.set_value();
}

// Set-up that makes something and then registers its removal holds the end across both, so an
// end that begins in between still removes it.
TEST_F(ExitPathOnManualClock, AnEndHoldKeepsTheLastStepsForWhatIsRegisteredMeanwhile) {
    auto hold = std::make_unique<ExitPath::EndHold>(*path_);
    auto ending = std::async(std::launch::async, [&] { exitBySignalAndWait(SIGTERM); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (events().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(events(), std::vector<std::string>{"give back"});
    path_->addLastStep([this] { record("socket removed"); });
    hold.reset();
    ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(events(), (std::vector<std::string>{"give back", "last step", "socket removed", "end 143 signal 15"}));
}

// Ends asked for from many threads at once, a signal among them, while messages are still being
// sent: one end, one give-back, every caller back at once, nothing written after the close.
class ExitPathConcurrencyTest : public ExitPathOnManualClock {};

TEST_F(ExitPathConcurrencyTest, ManyThreadsAskingAtOnceGetOneEnd) {
    std::atomic<int> givenBack{0};
    path_->setGiveBack([&] { ++givenBack; });
    std::vector<std::thread> askers;
    std::atomic<bool> go{false};
    for (int i = 0; i < 6; ++i) {
        askers.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            Schema heartbeat;
            heartbeat.timestamp = std::to_string(i + 1);
            writer_->send(MessageType::heartbeat, heartbeat);
            if (i == 0) {
                path_->exit(bySignal(SIGTERM));
            } else {
                path_->exit(i, "TYPED_FRAME_WRITE_FAILED");
            }
            writer_->send(MessageType::heartbeat, heartbeat);
        });
    }
    go = true;
    for (auto& asker : askers) asker.join();
    waitForEnd();
    const auto recorded = events();
    EXPECT_EQ(std::count_if(recorded.begin(), recorded.end(),
                            [](const std::string& event) { return event.starts_with("end "); }),
              1);
    EXPECT_EQ(givenBack.load(), 1);
    EXPECT_TRUE(path_->exiting());
}

// The helper wires its end (the writer, the give-back, the seal, its steps) while a request or a
// signal may already come. Whenever one comes, it is held until the wiring is done and then ends
// once, with every step the wiring set; nothing the end reads is read while it is still written.
struct WiringRow {
    const char* name;
    std::size_t askBeforeStep;  // the wiring step the request races (5: right before `wired`)
    bool bySignal;
};

void PrintTo(const WiringRow& row, std::ostream* out) { *out << row.name; }

class ExitPathWiringConcurrencyTest : public ::testing::TestWithParam<WiringRow> {};

TEST_P(ExitPathWiringConcurrencyTest, AnEndAskedForDuringTheWiringWaitsForItAndRunsEveryStep) {
    const WiringRow& row = GetParam();
    auto clock = std::make_shared<ManualClock>();
    RunLoop loop(clock);
    std::thread loopThread([&] { loop.run(); });
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    FrameWriter writer(
        output[1], "HOST", "TYPED_FRAME_WRITE_FAILED", [](int, std::string_view) {}, clock);

    std::mutex mutex;
    std::vector<std::string> events;
    auto record = [&](std::string what) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(what));
    };
    std::promise<void> ended;
    ExitPath::Options options;
    options.mainLoop = &loop;
    options.clock = clock;
    options.end = [&](const ExitPath::Ending& ending) {
        record("end " + std::to_string(ending.waitStatus()));
        ended.set_value();
    };
    options.diagnostic = [&](std::string_view line) { record("line " + std::string(line)); };
    if (row.bySignal) options.signals = {SIGUSR2};
    auto path = ExitPath::make(std::move(options));

    std::atomic<bool> go{false};
    std::thread asker([&] {
        while (!go) std::this_thread::yield();
        if (row.bySignal) {
            ::kill(::getpid(), SIGUSR2);
        } else {
            path->exit(70, "TYPED_FRAME_WRITE_FAILED");
        }
    });
    const std::vector<std::function<void()>> wiring = {
        [&] { path->setOutput(&writer); },
        [&] { path->setGiveBack([&] { record("give back"); }); },
        [&] { path->setSeal([&] { record("seal"); }); },
        [&] { path->addStepBeforeOutputCloses([&](const ExitPath::Ending&) { record("step"); }); },
        [&] { path->addLastStep([&] { record("last step"); }); },
    };
    // The end is asked for, and taken, right before the step: the wiring goes on meanwhile.
    auto ask = [&] {
        go = true;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!path->exiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    };
    for (std::size_t step = 0; step < wiring.size(); ++step) {
        if (step == row.askBeforeStep) ask();
        wiring[step]();
    }
    if (row.askBeforeStep == wiring.size()) ask();
    path->wired();
    asker.join();

    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    const std::vector<std::string> expected =
        row.bySignal ? std::vector<std::string>{"seal", "step", "give back", "last step", "end 140"}
                     : std::vector<std::string>{
                           "seal", "step", "give back", "last step", "line TYPED_FRAME_WRITE_FAILED", "end 70"};
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(events, expected);
    }
    loop.stop();
    loopThread.join();
    path.reset();
    ::close(output[0]);
    ::close(output[1]);
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, ExitPathWiringConcurrencyTest,
    ::testing::Values(WiringRow{"RequestBeforeTheOutput", 0, false}, WiringRow{"RequestBeforeTheGiveBack", 1, false},
                      WiringRow{"RequestBeforeTheSeal", 2, false}, WiringRow{"RequestBeforeTheSteps", 3, false},
                      WiringRow{"RequestBeforeTheLastSteps", 4, false}, WiringRow{"RequestBeforeWired", 5, false},
                      WiringRow{"SignalBeforeTheOutput", 0, true}, WiringRow{"SignalBeforeTheGiveBack", 1, true},
                      WiringRow{"SignalBeforeTheSeal", 2, true}, WiringRow{"SignalBeforeTheSteps", 3, true},
                      WiringRow{"SignalBeforeTheLastSteps", 4, true}, WiringRow{"SignalBeforeWired", 5, true}),
    [](const ::testing::TestParamInfo<WiringRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvel2
