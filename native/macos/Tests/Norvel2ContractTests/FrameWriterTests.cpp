/*
 * Tests the frame writer, which turns a message type, a payload and an optional request id into
 * one JSON line on a file descriptor. Each fixture test gives the writer a fresh pipe and hooks
 * that record the failure line and exit status instead of ending the process. To see what reached
 * the pipe, a test closes the write end and drains the read end into lines. The tests cover
 * well-formed frames, payloads that cannot be built, failed writes on /dev/full, terminate,
 * failures handed to a handler, a closed writer, a real exit in a death test, and whole lines from
 * concurrent emitters.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Norvel2Contract/ContractError.h"
#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Contract/ContractValidation.h"
#include "Norvel2Contract/FrameWriter.h"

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

// Splits on '\n' and drops each terminator, so "a\nb\n" gives {"a", "b"}; text after the last
// newline is not returned and fails the expectation below instead.
std::vector<std::string> lines(const std::string& data) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = data.find('\n', start)) != std::string::npos; start = end + 1) {
        result.push_back(data.substr(start, end - start));
    }
    // start equals the size only when the data is empty or ends with '\n', so a frame written
    // without its newline is caught here.
    EXPECT_EQ(start, data.size()) << "output ends inside a line";
    return result;
}

// A writer on a pipe whose failure line and exit are recorded instead of ending the test.
class FrameWriterTest : public ::testing::Test {
protected:
    // fds_[0] is the read end and fds_[1] the write end that the tests hand to the writer.
    void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
    void TearDown() override {
        // Safe to call after output() has already closed the write end, because closeWriteEnd
        // marks it -1.
        closeWriteEnd();
        ::close(fds_[0]);
    }

    // The lambdas capture this, so each writer built with these hooks must not outlive the
    // fixture.
    FrameWriter::Hooks recordingHooks() {
        return {.diagnostic = [this](std::string_view line) { failureLines_.emplace_back(line); },
                .exit = [this](int status) { exitStatuses_.push_back(status); }};
    }

    // Idempotent: the second call sees -1 and does nothing.
    void closeWriteEnd() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

    // Everything written so far, as lines.
    std::vector<std::string> output() {
        // The write end must be closed first, or read would wait forever for more data from this
        // process.
        closeWriteEnd();
        return lines(drain(fds_[0]));
    }

    // Requires exactly one failure line and one status since the last check, then clears both so
    // the next check sees only the next failure.
    void expectFailed() {
        EXPECT_EQ(failureLines_, std::vector<std::string>{"FRAME_WRITE_FAILED"});
        EXPECT_EQ(exitStatuses_, std::vector<int>{70});
        failureLines_.clear();
        exitStatuses_.clear();
    }

    int fds_[2] = {-1, -1};
    std::vector<std::string> failureLines_;
    std::vector<int> exitStatuses_;
};

// The first frame is compared as text, which pins its key order and shows that no requestId key is
// written when none is given.
TEST_F(FrameWriterTest, WritesOneLineFromTheTypedRecords) {
    FrameWriter writer(fds_[1], "instance-1", "FRAME_WRITE_FAILED", recordingHooks());
    writer.emit(MessageType::heartbeat, {{"timestamp", "42"}});
    // A type can also be named by its string; the third argument becomes the frame's requestId.
    writer.emit("ModelProgress", {{"modelId", "m"}, {"progress", 1.0}, {"state", "ready"}}, "r-7");
    const auto written = output();
    EXPECT_TRUE(failureLines_.empty());
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(
        written[0],
        R"({"helperInstanceId":"instance-1","messageType":"Heartbeat","payload":{"timestamp":"42"},"protocolVersion":1})");
    // 1.0 becomes 1 because the frame is written from the decoded record.
    EXPECT_EQ(json::parse(written[1]),
              json::parse(R"({"helperInstanceId":"instance-1","messageType":"ModelProgress","requestId":"r-7",
                              "payload":{"modelId":"m","progress":1,"state":"ready"},"protocolVersion":1})"));
    // No absent optional field may be written as null.
    EXPECT_EQ(written[1].find("null"), std::string::npos);
}

TEST_F(FrameWriterTest, UnbuildableFramesEndTheHelperWithStatus70) {
    FrameWriter writer(fds_[1], "instance-1", "FRAME_WRITE_FAILED", recordingHooks());
    writer.emit(MessageType::ping, {{"sequence", 1}, {"note", "\xFF\xFE"}});  // not UTF-8: cannot be serialised
    expectFailed();
    writer.emit(MessageType::hello, {{"platform", "darwin"}, {"microphone", 5}, {"paste", true}, {"hotkey", true}});
    expectFailed();  // wrong JSON type (refused by the schema check or by decoding)
    writer.emit("NoSuchMessage", json::object());
    expectFailed();
    writer.emit(MessageType::ack, {{"command", "Shutdown"}});  // "Ack" requires a request id
    expectFailed();
    writer.emit(MessageType::heartbeat, {{"timestamp", "12345678901234567890"}});  // 20 digits
    expectFailed();
    writer.emit(MessageType::ping, {{"sequence", std::nan("")}});  // serialised as null
    expectFailed();
    writer.emit(MessageType::ping, {{"sequence", 1}, {"note", std::string(1048576, 'a')}});  // too large
    expectFailed();
    // Nothing reached the pipe, so a frame that fails is never partly written.
    EXPECT_TRUE(output().empty());
}

// The test requires the typed send and the JSON emit to write byte-identical lines for the same
// payload.
TEST_F(FrameWriterTest, TypedRecordsWriteTheSameFrameAsTheirJSON) {
    FrameWriter writer(fds_[1], "instance-1", "FRAME_WRITE_FAILED", recordingHooks());
    Schema volume;
    volume.deviceID = "out";
    volume.volume = 1.0;
    volume.muted = false;
    // The record's deviceID field must come out under the key "deviceId".
    writer.send(MessageType::outputVolume, volume, "r-1");
    writer.emit(MessageType::outputVolume, {{"deviceId", "out"}, {"volume", 1.0}, {"muted", false}}, "r-1");
    volume.volume = std::nan("");  // no JSON form: fails like a payload that cannot be built
    writer.send(MessageType::outputVolume, volume, "r-2");
    expectFailed();
    const auto written = output();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], written[1]);
}

TEST(FrameSizeTest, EveryCheckRefusesAnOversizedFrameInTheSameWords) {
    // One byte over the limit; the test expects the size error rather than a parse error for this
    // text of spaces, so size must be judged before parsing.
    const std::string oversized(ContractValidation::maximumFrameBytes + 1, ' ');
    const std::vector<std::pair<const char*, std::function<void()>>> checks = {
        {"validate", [&] { ContractValidation::validate(oversized); }},
        {"message", [&] { ContractMessage::fromData(oversized); }},
        {"writer",
         [&] { FrameWriter::makeFrame("i", "Ping", {{"sequence", 1}, {"note", oversized}}, std::nullopt); }},
    };
    for (const auto& [name, check] : checks) {
        try {
            check();
            // Reached only when the check returned without throwing.
            ADD_FAILURE() << name << " accepted the frame";
        } catch (const ContractError& error) {
            EXPECT_EQ(error.code(), contractErrorTooLarge) << name;
            EXPECT_STREQ(error.what(), "Norvel2Contract error 2: frame exceeds 1048576 bytes") << name;
        }
    }
}

TEST_F(FrameWriterTest, FailedWriteEndsTheHelper) {
    // Opening /dev/full succeeds but every write to it fails, so emit takes the write-failure
    // path.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    FrameWriter writer(full, "instance-1", "FRAME_WRITE_FAILED", recordingHooks());
    writer.emit(MessageType::heartbeat, {{"timestamp", "1"}});
    ::close(full);
    // The hooks, not a real exit, record the failure, so the test goes on after it.
    expectFailed();
}

TEST_F(FrameWriterTest, TerminateWritesTheLineAndExitsUnderTheLock) {
    FrameWriter writer(fds_[1], "instance-1", "FRAME_WRITE_FAILED", recordingHooks());
    // terminate uses the line and status it is given, not the writer's own failure line.
    writer.terminate("INVALID_FRAME", 78);
    EXPECT_EQ(failureLines_, std::vector<std::string>{"INVALID_FRAME"});
    EXPECT_EQ(exitStatuses_, std::vector<int>{78});
}

// A helper with an exit path of its own gets the failure on the failing thread with the output
// lock free, so its exit path can wait for the main thread and still end under the lock; from
// the moment the output is closed nothing more is written.
TEST_F(FrameWriterTest, AFailureHandedOnLeavesTheOutputLockFree) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    FrameWriter writer(full, "instance-1", "TYPED_FRAME_WRITE_FAILED", recordingHooks());
    std::vector<std::pair<std::string, int>> handed;
    bool lockFree = false;
    // Once a handler is installed, failures reach it instead of the diagnostic and exit hooks,
    // which stay empty below.
    writer.handFailuresTo([&](std::string_view line, int status) {
        handed.emplace_back(line, status);
        // Another thread takes the output lock while this one is still in the failure.
        auto other = std::async(std::launch::async, [&] { writer.endHoldingOutput(std::chrono::hours(1), [] {}); });
        lockFree = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    writer.emit(MessageType::heartbeat, {{"timestamp", "1"}});             // the write fails
    // A frame that cannot be built is handed on the same way as a failed write, with the writer's
    // line and 70.
    writer.emit(MessageType::ack, {{"command", "Shutdown"}});              // cannot be built
    ::close(full);
    EXPECT_EQ(handed, (std::vector<std::pair<std::string, int>>{{"TYPED_FRAME_WRITE_FAILED", 70},
                                                                {"TYPED_FRAME_WRITE_FAILED", 70}}));
    EXPECT_TRUE(lockFree);
    EXPECT_TRUE(failureLines_.empty());
    EXPECT_TRUE(exitStatuses_.empty());

    // A second writer on the pipe checks that after close, emit writes nothing and reports no
    // failure.
    FrameWriter open(fds_[1], "instance-1", "TYPED_FRAME_WRITE_FAILED", recordingHooks());
    open.close();
    open.emit(MessageType::heartbeat, {{"timestamp", "2"}});
    // emitIfValid still returns true for a valid payload even though nothing is written.
    EXPECT_TRUE(open.emitIfValid(MessageType::heartbeat, {{"timestamp", "3"}}));
    EXPECT_TRUE(output().empty());
}

TEST(FrameWriterDeathTest, RealFailureExitsWith70AfterItsLine) {
    // The threadsafe style re-executes the test binary for the child instead of only forking a
    // process that may already run other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With no hooks, the child must write exactly the failure line and a newline to stderr and
    // exit with status 70.
    EXPECT_EXIT(
        {
            const int full = ::open("/dev/full", O_WRONLY);
            FrameWriter writer(full, "instance-1", "TYPED_FRAME_WRITE_FAILED");
            writer.emit(MessageType::heartbeat, {{"timestamp", "1"}});
        },
        ::testing::ExitedWithCode(70), "^TYPED_FRAME_WRITE_FAILED\n$");
}

TEST(FrameWriterConcurrencyTest, ConcurrentEmittersProduceWholeLines) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string received;
    // The reader runs alongside the emitters because a pipe's buffer is bounded; without it the
    // writers would block once it filled.
    std::thread reader([&] { received = drain(fds[0]); });

    constexpr int threads = 6;
    constexpr int perThread = 150;
    std::vector<std::string> failures;
    std::mutex failuresLock;
    {
        // The writer lives in this inner scope, so it is destroyed before its descriptor is closed
        // below.
        FrameWriter writer(fds[1], "instance-1", "FRAME_WRITE_FAILED",
                           {.diagnostic =
                                [&](std::string_view line) {
                                    std::lock_guard lock(failuresLock);
                                    failures.emplace_back(line);
                                },
                            .exit = [](int) {}});
        std::vector<std::thread> emitters;
        for (int t = 0; t < threads; ++t) {
            emitters.emplace_back([&writer, t] {
                for (int i = 0; i < perThread; ++i) {
                    // Frames well above the pipe's atomic size, so a torn write would show.
                    const std::string note(i % 3 == 0 ? 70000 + t : 10 + t, static_cast<char>('a' + t));
                    // The request id carries the thread number and the sequence is t * 1000 + i,
                    // so thread 2's fifth frame has sequence 2004 and the reader can check each
                    // frame's origin and order.
                    writer.emit(MessageType::ping, {{"sequence", t * 1000 + i}, {"note", note}}, std::to_string(t));
                }
            });
        }
        for (auto& emitter : emitters) emitter.join();
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    EXPECT_TRUE(failures.empty());
    const auto written = lines(received);
    // 6 threads times 150 frames each gives 900 lines.
    ASSERT_EQ(written.size(), static_cast<std::size_t>(threads * perThread));
    std::map<int, int> nextPerThread;
    for (const auto& line : written) {
        const json frame = json::parse(line);  // a torn or interleaved line would not parse
        const int t = std::stoi(frame.at("requestId").get<std::string>());
        const auto sequence = frame.at("payload").at("sequence").get<int>();
        const auto note = frame.at("payload").at("note").get<std::string>();
        // A note must hold only its thread's letter, which a mix of two frames would break.
        EXPECT_EQ(note.find_first_not_of(static_cast<char>('a' + t)), std::string::npos);
        // Each thread's frames keep their order.
        EXPECT_EQ(sequence, t * 1000 + nextPerThread[t]++);
    }
}

}  // namespace
}  // namespace norvel2
