/*
 * Tests for the dispatch primitives: serial queues, the shared global queue, the run loop,
 * repeating and one-shot timers, and semaphores. Most tests use a ManualClock, so delayed work
 * becomes due only when the test advances it. A sync call with an empty item serves as a barrier
 * that returns once everything queued before it has run. Recorder gathers events from the worker
 * threads, and waitForCount lets the test block until enough have arrived. Failing items are
 * expected on standard error as UNCAUGHT_ERROR, the queue name and the message.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Eventually.h"
#include "Norvel2Platform/Dispatch/GlobalQueue.h"
#include "Norvel2Platform/Dispatch/OneShotTimer.h"
#include "Norvel2Platform/Dispatch/RepeatingTimer.h"
#include "Norvel2Platform/Dispatch/RunLoop.h"
#include "Norvel2Platform/Dispatch/Semaphore.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"
#include "Recorder.h"
#include "ThreadCap.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using test::Recorder;

// Half-open range as strings: numbers(0, 3) gives "0", "1", "2".
std::vector<std::string> numbers(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
    return out;
}

TEST(SerialQueueConcurrencyTest, RunsWorkInOrderOnOneNamedThread) {
    Recorder recorder;  // outlives the queues that report to it
    SerialQueue queue("Norvel2.inference");
    std::atomic<int> concurrent{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            // fetch_add returns nonzero only when another item is inside at the same moment, which
            // marks an overlap.
            if (concurrent.fetch_add(1) != 0) overlapped = true;
            recorder.add(std::to_string(i));
            concurrent.fetch_sub(1);
        });
    }
    // The queue runs items in order, so this sync runs after all 200 items and the events are
    // complete when it returns. It also reads the worker thread's name.
    const std::string name = queue.sync([] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        return std::string(buffer);
    });
    EXPECT_EQ(recorder.events(), numbers(0, 200));
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(name, "Norvel2.inferen");  // cut to the 15 bytes Linux keeps
}

TEST(SerialQueueConcurrencyTest, SyncReturnsValuesAndRethrows) {
    SerialQueue queue("Norvel2.test");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    // An exception thrown inside a sync item is rethrown on the calling thread.
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("engine failed"); }), std::runtime_error);
    EXPECT_EQ(queue.sync([] { return 7; }), 7);  // the queue survives the failure
}

TEST(SerialQueueConcurrencyTest, SyncFromItsOwnThreadIsRefusedNotDeadlocked) {
    SerialQueue queue("Norvel2.test");
    // Run on another thread so a deadlock shows as a timeout below rather than a hung test.
    auto outcome = std::async(std::launch::async, [&] {
        return queue.sync([&] {
            EXPECT_TRUE(queue.isCurrent());
            try {
                // A nested sync from the queue's own thread throws DispatchError instead of
                // waiting on itself.
                queue.sync([] {});
                return std::string("ran");
            } catch (const DispatchError&) {
                return std::string("refused");
            }
        });
    });
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "refused");
    // Seen from the test thread, which is not the queue's worker.
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueConcurrencyTest, AsyncAfterFollowsTheManualClock) {
    Recorder recorder;  // outlives the queues that report to it
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("Norvel2.timed", clock);
    queue.asyncAfter(30ms, [&] { recorder.add("c"); });
    queue.asyncAfter(10ms, [&] { recorder.add("a1"); });
    queue.asyncAfter(20ms, [&] { recorder.add("b"); });
    queue.asyncAfter(10ms, [&] { recorder.add("a2"); });
    // The barrier returns even though the delayed items are queued, since none is due yet.
    queue.sync([] {});
    EXPECT_TRUE(recorder.events().empty());

    // 15ms passes only the two 10ms deadlines; items with equal deadlines run in the order they
    // were added.
    clock->advance(15ms);
    ASSERT_TRUE(recorder.waitForCount(2));
    // The barrier confirms "b" did not slip in with them.
    queue.sync([] {});
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"a1", "a2"}));

    // Past 20ms and 30ms, so "b" then "c" run in deadline order, not in the order they were added.
    clock->advance(100ms);
    ASSERT_TRUE(recorder.waitForCount(4));
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"a1", "a2", "b", "c"}));
}

TEST(SerialQueueConcurrencyTest, StopRunsQueuedWorkJoinsAndRefusesMore) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("Norvel2.stop", clock);
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> ran{0};
    // The first item blocks the worker on the gate, so the 50 items are still queued when stop is
    // called.
    queue.async([gate] { gate.wait(); });
    for (int i = 0; i < 50; ++i) queue.async([&] { ran.fetch_add(1); });
    std::atomic<bool> delayedRan{false};
    queue.asyncAfter(1h, [&] { delayedRan = true; });

    // stop blocks until the queued work has run, so it is called on another thread and the gate is
    // opened afterwards.
    auto stopping = std::async(std::launch::async, [&] { queue.stop(); });
    release.set_value();
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ran.load(), 50);
    // Immediate work queued before the stop ran; delayed work that was not yet due was dropped.
    EXPECT_FALSE(delayedRan.load());
    EXPECT_FALSE(queue.async([] {}));
    EXPECT_THROW(queue.sync([] {}), DispatchError);
}

TEST(SerialQueueConcurrencyTest, DestroyedFromItsOwnItemWithoutDeadlock) {
    Recorder recorder;  // outlives the queues that report to it
    auto queue = std::make_shared<SerialQueue>("Norvel2.self");
    // The item holds its own reference to the queue. After the reset below, the queue's last owner
    // is this item on the queue's own thread, and stop from there must not wait on itself.
    queue->async([&recorder, q = queue]() mutable {
        q->stop();
        recorder.add("stopped");
    });
    queue.reset();  // the queued item holds the last reference
    ASSERT_TRUE(recorder.waitForCount(1));
}

TEST(SerialQueueConcurrencyTest, AQueueThatGotNoWorkStopsAtOnceAndRefusesMore) {
    SerialQueue queue("Norvel2.idle");
    EXPECT_FALSE(queue.isCurrent());
    auto stopping = std::async(std::launch::async, [&] { queue.stop(); });
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(queue.async([] {}));
    // Delayed work is refused after stop as well.
    EXPECT_FALSE(queue.asyncAfter(0, [] {}));
    EXPECT_THROW(queue.sync([] {}), DispatchError);
}

TEST(SerialQueueConcurrencyTest, FirstItemsFromSeveralThreadsRunOneAtATimeOnOneThread) {
    SerialQueue queue("Norvel2.first");
    std::mutex mutex;
    std::set<std::thread::id> runners;
    std::atomic<int> concurrent{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> ran{0};
    std::vector<std::thread> senders;
    for (int sender = 0; sender < 4; ++sender) {
        // Four threads send 50 items each, so the first items may arrive at the same moment.
        senders.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                queue.async([&] {
                    if (concurrent.fetch_add(1) != 0) overlapped = true;
                    {
                        std::lock_guard lock(mutex);
                        runners.insert(std::this_thread::get_id());
                    }
                    ran.fetch_add(1);
                    concurrent.fetch_sub(1);
                });
            }
        });
    }
    for (auto& sender : senders) sender.join();
    // Barrier after all senders joined: every one of the 200 items has run once it returns.
    queue.sync([] {});
    EXPECT_EQ(ran.load(), 200);
    EXPECT_FALSE(overlapped);
    std::lock_guard lock(mutex);
    // All items ran on one worker thread.
    EXPECT_EQ(runners.size(), 1u);
}

TEST(GlobalQueueConcurrencyTest, RunsIndependentWorkSideBySide) {
    Recorder recorder;  // outlives the queues that report to it
    // Each item waits for the other, which only works when they run at the same time.
    std::promise<void> firstStarted, secondStarted;
    auto first = firstStarted.get_future().share();
    auto second = secondStarted.get_future().share();
    // Each item waits up to 10s for the other to start; if they could not run side by side the
    // result would read "alone".
    GlobalQueue::shared().async([&, second] {
        firstStarted.set_value();
        recorder.add(second.wait_for(10s) == std::future_status::ready ? "first" : "first alone");
    });
    GlobalQueue::shared().async([&, first] {
        secondStarted.set_value();
        recorder.add(first.wait_for(10s) == std::future_status::ready ? "second" : "second alone");
    });
    // 20s leaves room for both 10s waits.
    ASSERT_TRUE(recorder.waitForCount(2, 20s));
    auto events = recorder.events();
    // Sorted because the two items may finish in either order.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"first", "second"}));
}

TEST(GlobalQueueConcurrencyTest, AsyncAfterRunsLater) {
    Recorder recorder;  // outlives the queues that report to it
    // On the system clock, so this waits for real time to pass.
    GlobalQueue::shared().asyncAfter(5ms, [&] { recorder.add("late"); });
    ASSERT_TRUE(recorder.waitForCount(1));
}

// While no thread can be made, work that needs one is refused with nothing of it left behind:
// it never runs later, and the same calls succeed once threads can be had again.
TEST(ThreadRefusalConcurrencyTest, WorkWithoutAThreadIsRefusedAndLeavesNothingBehind) {
    // Skipped, with the reason, when the thread cap cannot be used here.
    if (const auto reason = test::ThreadCap::unavailable()) GTEST_SKIP() << *reason;
    auto manual = std::make_shared<ManualClock>();
    // The queues and timers are created before the cap, so only the calls made under the cap are
    // expected to fail.
    SerialQueue serial("n2-refused", manual);
    SerialQueue timerQueue("n2-timer", manual);
    OneShotTimer once(timerQueue, [] {});
    RepeatingTimer repeating(timerQueue, 1s, [] {});
    std::atomic<int> refusedRan{0};
    std::promise<void> release;
    // Shared so each blocking item can hold a copy and all are freed together after the cap is
    // lifted.
    std::shared_future<void> released = release.get_future().share();
    // A thread sanitizer makes its own helper thread with the process's first thread: before the cap.
    std::thread([] {}).join();
    {
        // The cap is applied to this process; refuse() stops new threads from being made.
        test::ThreadCap cap(::getpid());
        ASSERT_TRUE(cap.ok());
        ASSERT_TRUE(cap.refuse());
        // Idle workers from earlier work take items without a new thread: keep them busy until
        // the pool needs one.
        bool refused = false;
        // Each blocking item occupies one worker; after at most 64, the pool needs a new thread
        // and the call throws.
        for (int i = 0; i < 64 && !refused; ++i) {
            try {
                GlobalQueue::shared().async([released] { released.wait(); });
            } catch (const std::system_error&) {
                refused = true;
            }
        }
        ASSERT_TRUE(refused);
        // Once refused, each call needing a thread throws std::system_error. refusedRan would show
        // any of these items that ran later.
        EXPECT_THROW(GlobalQueue::shared().async([&] { ++refusedRan; }), std::system_error);
        EXPECT_THROW(serial.async([&] { ++refusedRan; }), std::system_error);
        EXPECT_THROW(serial.asyncAfter(0ns, [&] { ++refusedRan; }), std::system_error);
        EXPECT_THROW(once.start(1s), std::system_error);
        // A start that threw leaves the timer not pending.
        EXPECT_FALSE(once.isPending());
        EXPECT_THROW(repeating.start(), std::system_error);
        // Thread creation is allowed again before the cap object goes away.
        ASSERT_TRUE(cap.allow());
    }
    // Frees the workers held by the blocking items.
    release.set_value();

    // Served again; what was refused never comes.
    std::promise<void> globalRan;
    GlobalQueue::shared().async([&] { globalRan.set_value(); });
    EXPECT_EQ(globalRan.get_future().wait_for(10s), std::future_status::ready);
    // The serial queue serves work again although its earlier calls were refused.
    EXPECT_EQ(serial.sync([] { return 7; }), 7);
    EXPECT_TRUE(once.start(1s));
    EXPECT_TRUE(once.isPending());
    repeating.start();
    // stop runs whatever is still queued, so refusedRan staying 0 shows nothing refused was kept.
    serial.stop();
    EXPECT_EQ(refusedRan.load(), 0);
}

TEST(RunLoopConcurrencyTest, NestedRunForKeepsTimersAndPostedWorkGoing) {
    Recorder recorder;  // outlives the queues that report to it
    RunLoop loop;
    // This item runs on the loop's thread. It adds a timer, posts from another thread, and then
    // waits inside runFor slices until four events are in.
    loop.async([&] {
        recorder.add("outer");
        loop.asyncAfter(5ms, [&] { recorder.add("timer"); });
        std::thread([&] { loop.async([&] { recorder.add("posted"); }); }).join();
        // A wait on the loop's thread in short slices, as the paste pipeline does it.
        for (int slice = 0; slice < 2000 && recorder.events().size() < 4; ++slice) loop.runFor(5ms);
        recorder.add("outer done");
        // Ends the outer run once this item returns.
        loop.stop();
    });
    loop.async([&] { recorder.add("after outer"); });
    // run blocks, so it runs on another thread and a hang shows as a timeout.
    auto running = std::async(std::launch::async, [&] { loop.run(); });
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    // Work posted before the wait began keeps its place ahead of later work.
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"outer", "after outer", "posted", "timer", "outer done"}));
}

TEST(RunLoopConcurrencyTest, RunForEndsOnTheManualClockAndRunsWhatIsDue) {
    Recorder recorder;  // outlives the queues that report to it
    auto clock = std::make_shared<ManualClock>();
    RunLoop loop(clock);
    std::promise<void> inside;
    loop.async([&] { inside.set_value(); });
    // The 4ms item is due within the 5ms slice; the 50ms one is not.
    loop.asyncAfter(deadlineAfter(*clock, 4ms), [&] { recorder.add("due"); });
    loop.asyncAfter(deadlineAfter(*clock, 50ms), [&] { recorder.add("later"); });
    // The slice is measured on the manual clock, so it cannot end until the clock is advanced.
    auto running = std::async(std::launch::async, [&] { loop.runFor(5ms); });
    // Move the clock only once the slice has begun, so its end is fixed.
    ASSERT_EQ(inside.get_future().wait_for(10s), std::future_status::ready);
    // Moves the clock exactly to the slice end; the 4ms item runs and the 50ms one stays queued.
    clock->advance(5ms);
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"due"}));
}

TEST(RunLoopConcurrencyTest, WatchedDescriptorWakesTheLoop) {
    Recorder recorder;  // outlives the queues that report to it
    RunLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Reads one byte per wake-up. After the second byte it unwatches from inside its own callback
    // and stops the loop.
    RunLoop::WatchID id = loop.watch(fds[0], POLLIN, [&](short) {
        char byte;
        if (read(fds[0], &byte, 1) == 1) recorder.add(std::string(1, byte));
        if (recorder.events().size() == 2) {
            loop.unwatch(id);
            loop.stop();
        }
    });
    std::thread writer([&] {
        ASSERT_EQ(write(fds[1], "x", 1), 1);
        ASSERT_EQ(write(fds[1], "y", 1), 1);
    });
    auto running = std::async(std::launch::async, [&] { loop.run(); });
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    writer.join();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"x", "y"}));
    // Both pipe ends are closed only after the loop has stopped using them.
    close(fds[0]);
    close(fds[1]);
}

TEST(RunLoopConcurrencyTest, RunningFromTwoThreadsIsRefused) {
    RunLoop loop;
    std::promise<void> inside;
    std::promise<void> leave;
    auto leaveFuture = leave.get_future();
    loop.async([&] {
        inside.set_value();
        // Keeps the loop's thread inside run, so the runFor below overlaps it.
        leaveFuture.wait();
        loop.stop();
    });
    auto running = std::async(std::launch::async, [&] { loop.run(); });
    inside.get_future().wait();
    // A second thread running the same loop is refused with DispatchError.
    EXPECT_THROW(loop.runFor(1ms), DispatchError);
    leave.set_value();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
}

TEST(RepeatingTimerConcurrencyTest, FiresEachIntervalUntilCancelled) {
    Recorder recorder;  // outlives the queues that report to it
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("Norvel2.timer", clock);
    RepeatingTimer timer(queue, 1s, [&] { recorder.add("tick"); });
    timer.start();
    // 999ms then 1ms: the first tick comes exactly at the 1s interval.
    clock->advance(999ms);
    queue.sync([] {});
    EXPECT_TRUE(recorder.events().empty());
    clock->advance(1ms);
    ASSERT_TRUE(recorder.waitForCount(1));
    clock->advance(1s);
    ASSERT_TRUE(recorder.waitForCount(2));
    clock->advance(5s);  // missed firings merge into one
    ASSERT_TRUE(recorder.waitForCount(3));
    // The barrier confirms the 5s jump produced just one tick.
    queue.sync([] {});
    EXPECT_EQ(recorder.events().size(), 3u);
    // After cancel, a 10s advance adds no ticks.
    timer.cancel();
    clock->advance(10s);
    queue.sync([] {});
    EXPECT_EQ(recorder.events().size(), 3u);
}

TEST(RepeatingTimerConcurrencyTest, AFailingFiringIsReportedAndTheNextStillComes) {
    Recorder recorder;  // outlives the queues that report to it
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("Norvel2.timer", clock);
    RepeatingTimer timer(queue, 1s, [&] {
        recorder.add("tick");
        // Only the first firing throws; its report is tagged repeating-timer and the timer keeps
        // going.
        if (recorder.events().size() == 1) throw std::runtime_error("first firing failed");
    });
    timer.start();
    // Capture starts before the firing so the report is caught; the barrier lets the report be
    // written before it is read.
    testing::internal::CaptureStderr();
    clock->advance(1s);
    ASSERT_TRUE(recorder.waitForCount(1));
    queue.sync([] {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "UNCAUGHT_ERROR:repeating-timer:first firing failed\n");
    clock->advance(1s);
    ASSERT_TRUE(recorder.waitForCount(2));
}

TEST(OneShotTimerConcurrencyTest, FiresOnceAtItsDeadlineOnTheManualClock) {
    Recorder recorder;  // outlives the queues that report to it
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("Norvel2.oneshot", clock);
    OneShotTimer timer(queue, [&] { recorder.add("fired"); });
    EXPECT_FALSE(timer.isPending());
    // start returns true once the timer is armed.
    ASSERT_TRUE(timer.start(500ms));
    EXPECT_TRUE(timer.isPending());
    clock->advance(499ms);
    queue.sync([] {});
    EXPECT_TRUE(recorder.events().empty());
    clock->advance(1ms);
    ASSERT_TRUE(recorder.waitForCount(1));
    queue.sync([] {});
    EXPECT_FALSE(timer.isPending());
    // After firing, cancel returns false because nothing is pending.
    EXPECT_FALSE(timer.cancel());  // nothing left to stop
    clock->advance(10s);
    queue.sync([] {});
    EXPECT_EQ(recorder.events().size(), 1u);
}

TEST(OneShotTimerConcurrencyTest, CancelledOrReArmedFiringsNeverRun) {
    Recorder recorder;  // outlives the queues that report to it
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("Norvel2.oneshot", clock);
    // The handler records the clock in whole milliseconds at the moment it fires.
    OneShotTimer timer(queue, [&] { recorder.add("fired@" + std::to_string(clock->uptimeNanoseconds() / 1'000'000)); });
    const uint64_t start = clock->uptimeNanoseconds() / 1'000'000;

    timer.start(100ms);
    // Cancelled before its deadline, so cancel returns true.
    EXPECT_TRUE(timer.cancel());
    EXPECT_FALSE(timer.isPending());
    clock->advance(200ms);
    queue.sync([] {});
    EXPECT_TRUE(recorder.events().empty());

    // Re-armed: only the later deadline counts.
    timer.start(100ms);
    clock->advance(50ms);
    timer.start(100ms);
    clock->advance(60ms);  // past the first deadline
    queue.sync([] {});
    EXPECT_TRUE(recorder.events().empty());
    clock->advance(40ms);
    ASSERT_TRUE(recorder.waitForCount(1));
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"fired@" + std::to_string(start + 350)});

    // A timer destroyed before its deadline never fires.
    {
        // Destroyed while pending; the 1s advance below shows it never fires.
        OneShotTimer doomed(queue, [&] { recorder.add("doomed"); });
        doomed.start(10ms);
    }
    clock->advance(1s);
    queue.sync([] {});
    EXPECT_EQ(recorder.events().size(), 1u);
}

TEST(OneShotTimerConcurrencyTest, RunsOnTheRunLoopAndMayEndItselfFromItsHandler) {
    auto clock = std::make_shared<ManualClock>();
    // A run loop on the manual clock; runFor(0ms) runs what is due on this thread and returns.
    RunLoop loop(clock);
    int fired = 0;
    std::unique_ptr<OneShotTimer> timer;
    // The handler resets the unique_ptr that owns this very timer.
    timer = std::make_unique<OneShotTimer>(loop, [&] {
        ++fired;
        timer.reset();  // the handler outlives the timer it belonged to
    });
    timer->start(2s);
    loop.runFor(0ms);
    EXPECT_EQ(fired, 0);
    clock->advance(1999ms);
    loop.runFor(0ms);
    EXPECT_EQ(fired, 0);
    clock->advance(1ms);
    loop.runFor(0ms);  // what is due when the slice ends still runs
    EXPECT_EQ(fired, 1);
    // The timer was destroyed from inside its own handler.
    EXPECT_EQ(timer, nullptr);
}

TEST(OneShotTimerConcurrencyTest, StopAndStartFromManyThreadsFireAtMostOncePerArming) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("Norvel2.oneshot", clock);
    std::atomic<int> fired{0};
    OneShotTimer timer(queue, [&] { ++fired; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Every third step, shifted by thread, cancels; the others re-arm with a delay of
                // 0 to 6ms. Thread 0 also moves the clock so some armings come due.
                if ((i + t) % 3 == 0) {
                    timer.cancel();
                } else {
                    timer.start(std::chrono::milliseconds(i % 7));
                }
                if (t == 0) clock->advance(1ms);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    timer.cancel();
    // After the final cancel, the barrier lets any firing already handed to the queue finish
    // before counting.
    const int settled = [&] {
        queue.sync([] {});
        return fired.load();
    }();
    // A further second changes nothing: no firing survives the last cancel.
    clock->advance(1s);
    queue.sync([] {});
    EXPECT_EQ(fired.load(), settled);  // nothing fires after the last cancel
    // At most one firing per step, so no more than 800.
    EXPECT_LE(settled, 4 * 200);
}

TEST(DispatchDiagnosticsConcurrencyTest, FailingItemsAreReportedAndTheQueuesGoOn) {
    testing::internal::CaptureStderr();
    {
        SerialQueue queue("Norvel2.failing");
        // The newline in the message becomes a space, keeping each report on one line ("broken
        // item").
        queue.async([] { throw std::runtime_error("broken\nitem"); });
        // A thrown value that is not a std::exception is reported as "unknown error".
        queue.async([] { throw 42; });
        EXPECT_EQ(queue.sync([] { return 7; }), 7);
    }
    RunLoop loop;
    loop.async([] { throw std::logic_error("loop item"); });
    // Runs after the failing item, so the loop reports the failure and then returns from run.
    loop.async([&] { loop.stop(); });
    loop.run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "UNCAUGHT_ERROR:Norvel2.failing:broken item\n"
              "UNCAUGHT_ERROR:Norvel2.failing:unknown error\n"
              "UNCAUGHT_ERROR:run-loop:loop item\n");
}

TEST(SemaphoreConcurrencyTest, WaitsForASignalOrTheDeadline) {
    auto clock = std::make_shared<ManualClock>();
    Semaphore semaphore(0, clock);
    semaphore.signal();
    // One signal is used up by one wait; the second wait, with no time left, fails.
    EXPECT_TRUE(semaphore.waitFor(0ms));
    EXPECT_FALSE(semaphore.waitFor(0ms));

    // The deadline is fixed here: the waiting thread may start only after the advance below.
    const uint64_t deadline = deadlineAfter(*clock, 100ms);
    auto timedOut = std::async(std::launch::async, [&] { return semaphore.waitUntil(deadline); });
    // 20ms of real time pass without a result because the deadline is on the manual clock.
    EXPECT_EQ(timedOut.wait_for(20ms), std::future_status::timeout);  // the deadline is on the manual clock
    clock->advance(100ms);
    ASSERT_EQ(timedOut.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(timedOut.get());

    // An hour-long wait ends as soon as the signal arrives.
    auto signalled = std::async(std::launch::async, [&] { return semaphore.waitFor(1h); });
    semaphore.signal();
    ASSERT_EQ(signalled.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(signalled.get());
}

// The system clock, counting the semaphore states alive on it: each holds one observation.
class ObservationCountingClock final : public Clock {
public:
    uint64_t uptimeNanoseconds() const override { return systemClock()->uptimeNanoseconds(); }
    std::optional<std::chrono::nanoseconds> realDelayUntil(uint64_t deadline) const override {
        return systemClock()->realDelayUntil(deadline);
    }
    // Each observation adds one to the live count, and the returned token's deleter takes it off
    // again. The callback is ignored because this clock is never advanced by hand.
    std::shared_ptr<void> observeAdvance(std::function<void()>) override {
        ++*live_;
        return std::shared_ptr<void>(new int(0), [live = live_](void* token) {
            delete static_cast<int*>(token);
            --*live;
        });
    }
    int live() const { return live_->load(); }

private:
    // Shared so tokens that outlive the clock can still decrement the count.
    std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

TEST(SemaphoreConcurrencyTest, WaiterMayDestroyItAsSoonAsItWakes) {
    // The blocking-bridge pattern: a semaphore on the waiter's stack, signalled from elsewhere.
    // The signal may still be on its way out when the waiter has woken and destroyed the
    // semaphore; it must still return, and leave nothing behind once it has (a signal that
    // touched the destroyed semaphore shows under the sanitizers).
    auto clock = std::make_shared<ObservationCountingClock>();
    std::atomic<int> signalsReturned{0};
    for (int i = 0; i < 500; ++i) {
        // The item holds only a raw pointer; the semaphore is destroyed right after the wait
        // returns.
        auto semaphore = std::make_unique<Semaphore>(0, clock);
        GlobalQueue::shared().async([s = semaphore.get(), &signalsReturned] {
            s->signal();
            ++signalsReturned;
        });
        ASSERT_TRUE(semaphore->waitFor(10s)) << "round " << i;
        semaphore.reset();
    }
    // Every signal call eventually returned, even when the semaphore was already destroyed.
    EXPECT_TRUE(test::eventually([&] { return signalsReturned == 500; })) << signalsReturned;
    // Every observation token was released, so no semaphore state stayed alive.
    EXPECT_TRUE(test::eventually([&] { return clock->live() == 0; })) << clock->live() << " semaphore states alive";
}

TEST(SemaphoreConcurrencyTest, SystemClockDeadlinePasses) {
    Semaphore semaphore;
    // No signal was given, so the 2ms deadline passes in real time and the wait fails.
    EXPECT_FALSE(semaphore.waitFor(2ms));
    // The signal lands before wait is called, so wait returns at once by taking it.
    std::thread([&] { semaphore.signal(); }).join();
    semaphore.wait();
}

}  // namespace
}  // namespace norvel2
