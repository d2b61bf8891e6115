#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Norvel2Contract/Acknowledgement.h"
#include "Norvel2Contract/ContractError.h"
#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Contract/ContractValidation.h"
#include "Norvel2Contract/FrameEncoding.h"
#include "Norvel2Host/ExitPath.h"
#include "Norvel2Host/FrameOutput.h"
#include "Norvel2Host/FrameWriter.h"

namespace norvel2 {
namespace {

using nlohmann::json;

// Reads everything from a pipe until every writer has closed it.
std::string drain(int fd) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return data;
        }
    }
}

// The records the tests write.
Schema heartbeat(std::string timestamp) {
    Schema record;
    record.timestamp = std::move(timestamp);
    return record;
}

Schema ping(std::int64_t sequence, std::optional<std::string> note = std::nullopt) {
    Schema record;
    record.sequence = sequence;
    record.note = std::move(note);
    return record;
}

std::vector<std::string> lines(const std::string& data) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = data.find('\n', start)) != std::string::npos; start = end + 1) {
        result.push_back(data.substr(start, end - start));
    }
    EXPECT_EQ(start, data.size()) << "output ends inside a line";
    return result;
}

// A writer on a pipe whose failures (line and status) are recorded where the helper's end
// would take them.
class FrameWriterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
    void TearDown() override {
        closeWriteEnd();
        ::close(fds_[0]);
    }

    // A failure on the queue's thread is recorded there; waitForExits waits for it.
    FrameWriter::Failed recordingFailure() {
        return [this](int status, std::string_view line) {
            std::lock_guard lock(recorded_);
            failureLines_.emplace_back(line);
            exitStatuses_.push_back(status);
            exited_.notify_all();
        };
    }

    void waitForExits(std::size_t count) {
        std::unique_lock lock(recorded_);
        exited_.wait_for(lock, std::chrono::seconds(10), [&] { return exitStatuses_.size() >= count; });
    }

    // Waits until what `writer` has queued has gone out.
    static void flush(FrameWriter& writer) {
        writer.endHoldingOutput(std::chrono::seconds(10), [] {});
    }

    void closeWriteEnd() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

    // Everything written so far, as lines.
    std::vector<std::string> output() {
        closeWriteEnd();
        return lines(drain(fds_[0]));
    }

    void expectFailed() {
        EXPECT_EQ(failureLines_, std::vector<std::string>{"FRAME_WRITE_FAILED"});
        EXPECT_EQ(exitStatuses_, std::vector<int>{70});
        failureLines_.clear();
        exitStatuses_.clear();
    }

    int fds_[2] = {-1, -1};
    std::mutex recorded_;
    std::condition_variable exited_;
    std::vector<std::string> failureLines_;
    std::vector<int> exitStatuses_;
};

TEST_F(FrameWriterTest, WritesOneLineFromTheTypedRecords) {
    FrameWriter writer(fds_[1], "instance-1", "FRAME_WRITE_FAILED", recordingFailure());
    writer.send(MessageType::heartbeat, heartbeat("42"));
    Schema progress;
    progress.modelID = "m";
    progress.progress = 1.0;
    progress.state = contract::State::ready;
    writer.send(MessageType::modelProgress, progress, "r-7");
    flush(writer);
    const auto written = output();
    EXPECT_TRUE(failureLines_.empty());
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(
        written[0],
        R"({"helperInstanceId":"instance-1","messageType":"Heartbeat","payload":{"timestamp":"42"},"protocolVersion":1})");
    // 1.0 is written as 1: the frame is the decoded record encoded again.
    EXPECT_EQ(json::parse(written[1]),
              json::parse(R"({"helperInstanceId":"instance-1","messageType":"ModelProgress","requestId":"r-7",
                              "payload":{"modelId":"m","progress":1,"state":"ready"},"protocolVersion":1})"));
    EXPECT_EQ(written[1].find("null"), std::string::npos);
}

TEST_F(FrameWriterTest, UnbuildableFramesEndTheHelperWithStatus70) {
    FrameWriter writer(fds_[1], "instance-1", "FRAME_WRITE_FAILED", recordingFailure());
    writer.send(MessageType::ping, ping(1, "\xFF\xFE"));  // not UTF-8: cannot be serialised
    expectFailed();
    Schema hello;
    hello.platform = contract::Platform::darwin;
    hello.microphone = "granted";
    hello.paste = true;
    writer.send(MessageType::hello, hello);  // "hotkey" is required
    expectFailed();
    writer.send(MessageType::ack, ackRecord(MessageType::shutdown));  // "Ack" requires a request id
    expectFailed();
    writer.send(MessageType::heartbeat, heartbeat("12345678901234567890"));  // 20 digits
    expectFailed();
    Schema progress;
    progress.modelID = "m";
    progress.progress = std::nan("");  // has no JSON form
    progress.state = contract::State::loading;
    writer.send(MessageType::modelProgress, progress, "r-1");
    expectFailed();
    writer.send(MessageType::ping, ping(1, std::string(1048576, 'a')));  // too large
    expectFailed();
    EXPECT_TRUE(output().empty());
}

// A result the contract cannot carry is refused without a write and without ending the helper,
// so the caller can answer with an error instead.
TEST_F(FrameWriterTest, AMessageThatBreaksTheSchemaIsRefusedWithoutWriting) {
    FrameWriter writer(fds_[1], "instance-1", "FRAME_WRITE_FAILED", recordingFailure());
    Schema result;
    result.sessionID = "s";
    result.text = std::string(262'145, 'a');
    EXPECT_FALSE(writer.sendIfValid(MessageType::textProcessingResult, result, "r"));
    result.text = "ok";
    EXPECT_TRUE(writer.sendIfValid(MessageType::textProcessingResult, result, "r"));
    flush(writer);
    const auto written = output();
    EXPECT_TRUE(failureLines_.empty());
    EXPECT_TRUE(exitStatuses_.empty());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(json::parse(written[0])["payload"], (json{{"sessionId", "s"}, {"text", "ok"}}));
}

TEST_F(FrameWriterTest, TypedRecordsWriteTheSameFrameAsTheirJSON) {
    FrameWriter writer(fds_[1], "instance-1", "FRAME_WRITE_FAILED", recordingFailure());
    Schema volume;
    volume.deviceID = "out";
    volume.volume = 1.0;
    volume.muted = false;
    writer.send(MessageType::outputVolume, volume, "r-1");
    volume.volume = std::nan("");  // no JSON form: fails like a payload that cannot be built
    writer.send(MessageType::outputVolume, volume, "r-2");
    expectFailed();
    flush(writer);
    const auto written = output();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0] + "\n",
              makeFrame("instance-1", "OutputVolume", {{"deviceId", "out"}, {"volume", 1.0}, {"muted", false}}, "r-1"));
}

TEST_F(FrameWriterTest, FailedWriteEndsTheHelper) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    FrameWriter writer(full, "instance-1", "FRAME_WRITE_FAILED", recordingFailure());
    writer.send(MessageType::heartbeat, heartbeat("1"));
    waitForExits(1);
    expectFailed();
    ::close(full);
}

// A helper with an exit path of its own gets the failure on the failing thread with the output
// lock free, so its exit path can wait for the main thread and still end under the lock; from
// the moment the output is closed nothing more is written.
TEST_F(FrameWriterTest, AFailureHandedOnLeavesTheOutputLockFree) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    std::vector<std::pair<std::string, int>> handed;
    bool lockFree = true;
    std::mutex handing;
    std::condition_variable handedOn;
    FrameWriter* self = nullptr;
    FrameWriter writer(full, "instance-1", "TYPED_FRAME_WRITE_FAILED", [&](int status, std::string_view line) {
        // Another thread ends holding the output while this one is still in the failure.
        auto other = std::async(std::launch::async, [&] { self->endHoldingOutput(std::chrono::hours(1), [] {}); });
        const bool free = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        std::lock_guard lock(handing);
        handed.emplace_back(line, status);
        lockFree = lockFree && free;
        handedOn.notify_all();
    });
    self = &writer;
    writer.send(MessageType::ack, ackRecord(MessageType::shutdown));  // cannot be built: no request id
    writer.send(MessageType::heartbeat, heartbeat("1"));              // the write fails
    {
        std::unique_lock lock(handing);
        handedOn.wait_for(lock, std::chrono::seconds(10), [&] { return handed.size() >= 2; });
    }
    ::close(full);
    EXPECT_EQ(handed, (std::vector<std::pair<std::string, int>>{{"TYPED_FRAME_WRITE_FAILED", 70},
                                                                {"TYPED_FRAME_WRITE_FAILED", 70}}));
    EXPECT_TRUE(lockFree);
    EXPECT_TRUE(failureLines_.empty());
    EXPECT_TRUE(exitStatuses_.empty());

    FrameWriter open(fds_[1], "instance-1", "TYPED_FRAME_WRITE_FAILED", recordingFailure());
    open.close();
    open.send(MessageType::heartbeat, heartbeat("2"));
    EXPECT_TRUE(open.sendIfValid(MessageType::heartbeat, heartbeat("3")));
    EXPECT_TRUE(output().empty());
}

// Through the queue, a main process that does not read holds no caller up; what it reads later
// is every frame in order. A write that fails on the queue's thread is handed on from there.
TEST_F(FrameWriterTest, TheQueueHoldsNoCallerUpAndKeepsTheOrder) {
    FrameWriter writer(fds_[1], "instance-1", "TYPED_FRAME_WRITE_FAILED", recordingFailure(), systemClock(),
                       std::size_t{16} << 20);
    constexpr int frames = 400;  // about 400 KiB: several times what the pipe holds
    auto sending = std::async(std::launch::async, [&] {
        for (int i = 0; i < frames; ++i) writer.send(MessageType::ping, ping(i, std::string(1000, 'n')));
    });
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a sender waited for the reader";

    std::string received;
    while (std::count(received.begin(), received.end(), '\n') < frames) {
        char buffer[65536];
        const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<std::size_t>(n));
    }
    const auto written = lines(received);
    ASSERT_EQ(written.size(), static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) EXPECT_EQ(json::parse(written[i])["payload"]["sequence"], i);
    EXPECT_TRUE(failureLines_.empty());

    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    std::promise<std::pair<std::string, int>> handed;
    FrameWriter failing(
        full, "instance-1", "TYPED_FRAME_WRITE_FAILED",
        [&](int status, std::string_view line) {
            handed.set_value({std::string(line), status});
        },
        systemClock(), std::size_t{16} << 20);
    failing.send(MessageType::heartbeat, heartbeat("1"));
    auto failure = handed.get_future();
    ASSERT_EQ(failure.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(failure.get(), (std::pair<std::string, int>{"TYPED_FRAME_WRITE_FAILED", 70}));
    failing.send(MessageType::heartbeat, heartbeat("2"));  // nothing more: no second failure
    ::close(full);
}

// Unread frames beyond the bound mean the main process is gone: the message that would pass it
// fails like a failed write, once, and the end does not wait for the stuck pipe beyond its
// patience. Frames queued before an end go out before it.
TEST_F(FrameWriterTest, PastTheBoundTheReaderCountsAsLostAndTheEndWaitsOnlyItsPatience) {
    std::vector<std::pair<std::string, int>> handed;
    {
        FrameWriter writer(
            fds_[1], "instance-1", "TYPED_FRAME_WRITE_FAILED",
            [&](int status, std::string_view line) { handed.emplace_back(line, status); }, systemClock(), 256 * 1024);
        for (int i = 0; i < 600 && handed.empty(); ++i) writer.send(MessageType::ping, ping(i, std::string(1000, 'n')));
        EXPECT_EQ(handed, (std::vector<std::pair<std::string, int>>{{"TYPED_FRAME_WRITE_FAILED", 70}}));
        writer.send(MessageType::ping, ping(1000));
        EXPECT_EQ(handed.size(), 1u);
        bool ended = false;
        auto ending = std::async(std::launch::async, [&] {
            writer.endHoldingOutput(std::chrono::milliseconds(200), [&] { ended = true; });
        });
        ASSERT_EQ(ending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(ended);
        // Let the stuck thread finish its frame, so the writer can go.
        ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
        char buffer[65536];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::read(fds_[0], buffer, sizeof buffer) > 0) continue;
            pollfd readable{.fd = fds_[0], .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, 100) == 0) break;  // the thread wrote nothing more
        }
    }

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FrameWriter writer(fds[1], "instance-1", "TYPED_FRAME_WRITE_FAILED", recordingFailure(), systemClock(),
                       std::size_t{16} << 20);
    for (int i = 0; i < 3; ++i) writer.send(MessageType::ping, ping(i));
    writer.close();
    writer.send(MessageType::ping, ping(3));  // after the end began: dropped
    writer.endHoldingOutput(std::chrono::seconds(10), [&] { ::close(fds[1]); });
    const auto written = lines(drain(fds[0]));
    ::close(fds[0]);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(json::parse(written[2])["payload"]["sequence"], 2);
}

TEST(FrameWriterDeathTest, RealFailureExitsWith70AfterItsLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The helpers' own wiring: the writer tells the one end, which ends the process.
            const int full = ::open("/dev/full", O_WRONLY);
            const auto end = ExitPath::make({});
            const auto writer = makeFrameWriter(full, "TYPED_FRAME_WRITE_FAILED", end, systemClock());
            end->wired();
            writer->send(MessageType::heartbeat, heartbeat("1"));
            end->waitForEnd();
        },
        ::testing::ExitedWithCode(70), "^TYPED_FRAME_WRITE_FAILED\n$");
}

// Frames from many threads, written through the queue's thread.
TEST(FrameWriterConcurrencyTest, ConcurrentEmittersProduceWholeLines) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string received;
    std::thread reader([&] { received = drain(fds[0]); });

    constexpr int threads = 6;
    constexpr int perThread = 150;
    std::vector<std::string> failures;
    std::mutex failuresLock;
    {
        FrameWriter writer(fds[1], "instance-1", "FRAME_WRITE_FAILED", [&](int, std::string_view line) {
            std::lock_guard lock(failuresLock);
            failures.emplace_back(line);
        });
        std::vector<std::thread> emitters;
        for (int t = 0; t < threads; ++t) {
            emitters.emplace_back([&writer, t] {
                for (int i = 0; i < perThread; ++i) {
                    // Frames well above the pipe's atomic size, so a torn write would show.
                    const std::string note(i % 3 == 0 ? 70000 + t : 10 + t, static_cast<char>('a' + t));
                    writer.send(MessageType::ping, ping(t * 1000 + i, note), std::to_string(t));
                }
            });
        }
        for (auto& emitter : emitters) emitter.join();
        // Everything queued goes out before the end.
        writer.endHoldingOutput(std::chrono::minutes(1), [] {});
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    EXPECT_TRUE(failures.empty());
    const auto written = lines(received);
    ASSERT_EQ(written.size(), static_cast<std::size_t>(threads * perThread));
    std::map<int, int> nextPerThread;
    for (const auto& line : written) {
        const json frame = json::parse(line);  // a torn or interleaved line would not parse
        const int t = std::stoi(frame.at("requestId").get<std::string>());
        const auto sequence = frame.at("payload").at("sequence").get<int>();
        const auto note = frame.at("payload").at("note").get<std::string>();
        EXPECT_EQ(note.find_first_not_of(static_cast<char>('a' + t)), std::string::npos);
        // Each thread's frames keep their order.
        EXPECT_EQ(sequence, t * 1000 + nextPerThread[t]++);
    }
}

}  // namespace
}  // namespace norvel2
