#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Norvel2Host/DiagnosticLines.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/RunningTimeBound.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;

// Standard error as a pipe of the test's own: small, and left unread until the test reads it.
class UnreadPipe {
public:
    UnreadPipe() {
        EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
        ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    }
    ~UnreadPipe() {
        for (int fd : fds_) ::close(fd);
    }
    int writeEnd() const { return fds_[1]; }

    // Reads until `done` holds for the lines read so far or 10 s have passed.
    std::vector<std::string> readUntil(const std::function<bool(const std::vector<std::string>&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done(lines_) && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{.fd = fds_[0], .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
            if (n <= 0) break;
            append(buffer, static_cast<std::size_t>(n));
        }
        return lines_;
    }

    // Waits until the pipe holds something, or `stop` holds, or 10 s have passed; true when
    // there is something to read.
    bool waitReadable(const std::atomic<bool>& stop) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{.fd = fds_[0], .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, 10) > 0) return true;
        }
        return false;
    }

    // Takes everything the pipe holds now.
    std::vector<std::string> readAll() {
        for (std::size_t before = SIZE_MAX; before != pending_.size() + lines_.size();) {
            before = pending_.size() + lines_.size();
            readOnce();
        }
        return lines_;
    }

    // Takes what the pipe holds now, as a reader that comes by now and then would.
    std::vector<std::string> readOnce() {
        char buffer[4096];
        pollfd readable{.fd = fds_[0], .events = POLLIN, .revents = 0};
        if (::poll(&readable, 1, 0) > 0) {
            const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
            if (n > 0) append(buffer, static_cast<std::size_t>(n));
        }
        return lines_;
    }

private:
    void append(const char* bytes, std::size_t count) {
        pending_.append(bytes, count);
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
            lines_.push_back(pending_.substr(0, end));
        }
    }

    int fds_[2] = {-1, -1};
    std::string pending_;
    std::vector<std::string> lines_;
};

// How many lines a "DIAGNOSTIC_LINES_DROPPED:<n>" line stands for; 0 for any other line.
uint64_t droppedCount(const std::string& line) {
    static const std::regex notice("DIAGNOSTIC_LINES_DROPPED:([1-9][0-9]*)");
    std::smatch match;
    return std::regex_match(line, match, notice) ? std::stoull(match[1]) : 0;
}

// Nobody reads standard error: the writers go on at once, lines past the bound are dropped, and
// once it is read again one line counts each run of them, in its place, before the lines taken
// later.
TEST(DiagnosticLinesTest, AnUnreadStandardErrorDropsAndCountsLinesWithoutHoldingAnyoneUp) {
    UnreadPipe pipe;
    DiagnosticLines lines(pipe.writeEnd(), 8192);
    constexpr int written = 2000;  // about 40 KiB: ten times the pipe, five times the bound
    auto writing = std::async(std::launch::async, [&] {
        for (int i = 0; i < written; ++i) lines.write("VAD_SAMPLES:" + std::to_string(i) + ":16000");
    });
    ASSERT_EQ(writing.wait_for(10s), std::future_status::ready) << "a writer waited for the reader";

    pipe.readUntil([](const auto& got) { return !got.empty() && droppedCount(got.back()) > 0; });
    lines.write("LATER");
    const auto read = pipe.readUntil([](const auto& got) { return !got.empty() && got.back() == "LATER"; });
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.back(), "LATER");
    uint64_t dropped = 0;
    int notices = 0;
    int next = 0;
    for (std::size_t i = 0; i + 1 < read.size(); ++i) {
        if (const uint64_t count = droppedCount(read[i])) {
            dropped += count;
            ++notices;
            next += static_cast<int>(count);
            continue;
        }
        // Whole lines, in order, with the dropped ones counted where they were left out.
        EXPECT_EQ(read[i], "VAD_SAMPLES:" + std::to_string(next) + ":16000");
        ++next;
    }
    // One notice for each run of dropped lines.
    EXPECT_GE(notices, 1);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(next, written);
}

// Runs `work` on a thread of its own while the clock moves `step` at a time; true once it has
// returned (within 10 s of real time).
bool returnsWhileTheClockMoves(ManualClock& clock, std::chrono::nanoseconds step, std::function<void()> work) {
    auto finished = std::async(std::launch::async, std::move(work));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (finished.wait_for(2ms) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        clock.advance(step);
    }
    return true;
}

// What waits when the end comes goes out within the end's patience, and a reader that never
// reads again holds the end up no longer than that, counted on the queue's clock.
TEST(DiagnosticLinesTest, TheEndWaitsForQueuedLinesOnlyWithinItsPatience) {
    UnreadPipe pipe;
    auto clock = std::make_shared<ManualClock>();
    DiagnosticLines lines(pipe.writeEnd(), DiagnosticLines::defaultMaximumBytes, clock);
    lines.write("INVALID_FRAME");
    lines.drain(10s);
    EXPECT_EQ(pipe.readUntil([](const auto& got) { return !got.empty(); }), std::vector<std::string>{"INVALID_FRAME"});

    for (int i = 0; i < 1000; ++i) lines.write(std::string(100, 'x'));  // more than the pipe holds
    const auto started = std::chrono::steady_clock::now();
    const uint64_t before = clock->uptimeNanoseconds();
    ASSERT_TRUE(returnsWhileTheClockMoves(*clock, 10ms, [&] { lines.drain(200ms); }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_GE(clock->uptimeNanoseconds() - before, 200'000'000u) << "the end gave up before its patience";
    // Read out, so the queue's thread is not left stuck in a write when the pipe goes.
    pipe.readUntil([](const auto& got) { return got.size() == 1001; });
}

// A reader that reads, however slowly, gets every line queued before an end: the patience is
// for a reader that has stopped, and each byte taken starts it again. The reader comes by every
// 150 ms of the queue's clock; the patience is 400 ms.
TEST(DiagnosticLinesTest, AReaderThatReadsSlowlyGetsEverythingQueuedBeforeTheEnd) {
    UnreadPipe pipe;
    auto clock = std::make_shared<ManualClock>();
    DiagnosticLines lines(pipe.writeEnd(), DiagnosticLines::defaultMaximumBytes, clock);
    constexpr int queued = 400;  // about 40 KiB: ten pipes' worth
    for (int i = 0; i < queued; ++i) lines.write(std::to_string(i) + ":" + std::string(96, 'x'));
    std::atomic<bool> drained{false};
    std::thread ending([&] {
        lines.drain(400ms);
        drained = true;
    });
    std::vector<std::string> read;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!drained && std::chrono::steady_clock::now() < deadline) {
        clock->advance(150ms);  // the slow reader's pace
        // The reader left the pipe empty, so what it finds now the queue's thread wrote since:
        // between two of the reader's visits the queue always makes progress.
        if (!pipe.waitReadable(drained)) break;
        read = pipe.readAll();
    }
    ending.join();
    // The end waited until all but what the pipe itself holds (some forty lines) had been read.
    EXPECT_GE(read.size() + 50, static_cast<std::size_t>(queued)) << "the end gave up on a reader that reads";
    read = pipe.readUntil([](const auto& got) { return got.size() >= queued; });
    ASSERT_EQ(read.size(), static_cast<std::size_t>(queued));
    EXPECT_EQ(read.back(), std::to_string(queued - 1) + ":" + std::string(96, 'x'));
}

// Many threads write at once while the reader is slow: every line arrives whole, and the lines
// read plus those counted as dropped are all that were written.
TEST(DiagnosticLinesConcurrencyTest, LinesFromManyThreadsStayWholeAndAreAllAccountedFor) {
    UnreadPipe pipe;
    DiagnosticLines lines(pipe.writeEnd(), 16384);
    constexpr int threads = 4;
    constexpr int perThread = 1000;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&lines, t] {
            for (int i = 0; i < perThread; ++i) lines.write("LINE:" + std::to_string(t) + ":" + std::to_string(i));
        });
    }
    for (auto& writer : writers) writer.join();
    constexpr uint64_t all = threads * perThread;
    const auto read = pipe.readUntil([](const auto& got) {
        uint64_t count = 0;
        for (const auto& text : got) count += std::max<uint64_t>(droppedCount(text), 1);
        return count >= all;
    });
    uint64_t accounted = 0;
    std::vector<int> next(threads, 0);
    static const std::regex line("LINE:([0-9]+):([0-9]+)");
    for (const auto& text : read) {
        if (const uint64_t count = droppedCount(text)) {
            accounted += count;
            continue;
        }
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        const int t = std::stoi(match[1]);
        const int i = std::stoi(match[2]);
        EXPECT_GE(i, next[t]) << "a thread's lines out of order";
        next[t] = i + 1;
        ++accounted;
    }
    EXPECT_EQ(accounted, all);
}

// A bound counts the time the process runs: a jump of the clock (the process was stopped and
// continued) counts as one look's slice, steady steps count in full.
TEST(RunningTimeBoundTest, AStopCountsAsOneSliceWhileRunningTimeCountsInFull) {
    ManualClock clock;
    RunningTimeBound bound(clock, 2s);
    clock.advance(1900ms);  // looked at only after the stop
    EXPECT_FALSE(bound.spent());
    for (int i = 0; i < 19; ++i) {
        clock.advance(100ms);
        EXPECT_FALSE(bound.spent()) << "after " << (i + 1) * 100 << " ms of running time and the stop's slice";
    }
    clock.advance(100ms);
    EXPECT_TRUE(bound.spent());
    EXPECT_EQ(bound.untilNextLook(), 0ns);
}

}  // namespace
}  // namespace norvel2
