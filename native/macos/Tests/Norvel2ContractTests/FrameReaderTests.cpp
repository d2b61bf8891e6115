/*
 * Tests FrameReader, which splits bytes from a file descriptor into frames ending in a line feed,
 * enforces a byte limit and checks UTF-8, together with drainingLoop, which feeds items from a
 * source to a body until told to stop. Inputs come from a temporary file (FileInput) or from
 * pipes, so a test can hold a stream open or interrupt a blocked read. readAll collects frames
 * until read() returns nullopt, and readError keeps reading until a FrameError and returns its
 * kind. The cases cover splitting, the exact byte limit, failing early on oversize, UTF-8
 * validation, errno reporting, retrying reads after EINTR, and how the loop stops.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Norvel2Contract/DrainingLoop.h"
#include "Norvel2Contract/FrameReader.h"

namespace norvel2 {
namespace {

// Limit of 1 MiB, 1048576 bytes, the same size the contract validator allows per frame.
constexpr std::int64_t kLimit = 1048576;

// Input served from a temporary file: reads come in whole 4096-byte chunks.
class FileInput {
public:
    // The bytes are flushed and the descriptor rewound to offset 0, because the reader reads the
    // descriptor directly and bypasses the FILE buffer.
    explicit FileInput(const std::string& bytes) : file_(std::tmpfile()) {
        std::fwrite(bytes.data(), 1, bytes.size(), file_);
        std::fflush(file_);
        ::lseek(fileno(file_), 0, SEEK_SET);
    }
    ~FileInput() { std::fclose(file_); }
    int fd() const { return fileno(file_); }

private:
    FILE* file_;
};

std::vector<std::string> readAll(FrameReader& reader) {
    std::vector<std::string> frames;
    while (auto frame = reader.read()) {
        frames.push_back(*frame);
    }
    return frames;
}

// Reads until a FrameError appears; if the input ends without one, the test is marked failed.
FrameError::Kind readError(FrameReader& reader) {
    try {
        while (reader.read()) {}
    } catch (const FrameError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no FrameError";
    return FrameError::Kind::tooLarge;
}

TEST(FrameReaderTest, CutsLinesIntoFrames) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> frames;
    };
    // The first frame plus its line feed is 4096 bytes and fills the first chunk exactly; the
    // 5000-byte frame spans the next two chunks.
    const std::string straddling = std::string(4095, 'a') + "\n" + std::string(5000, 'b') + "\n";
    const std::vector<Case> cases = {
        {"lone line feed is an empty frame", "\n", {""}},
        {"carriage return stays in the frame", "{\"a\":1}\r\n", {"{\"a\":1}\r"}},
        {"last frame without line feed", "{}\n[1]", {"{}", "[1]"}},
        {"input ending with a line feed", "x\n", {"x"}},
        {"three frames in one chunk", "a\nb\nc\n", {"a", "b", "c"}},
        {"frames across chunk boundaries", straddling, {std::string(4095, 'a'), std::string(5000, 'b')}},
        {"empty input", "", {}},
        {"well-formed multibyte text",
         "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\n",
         {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"}},
    };
    for (const Case& c : cases) {
        FileInput input(c.input);
        FrameReader reader(input.fd(), kLimit);
        EXPECT_EQ(readAll(reader), c.frames) << c.name;
        // After the end of input, another read returns nullopt again rather than failing.
        EXPECT_EQ(reader.read(), std::nullopt) << c.name << ": a read after the end reads again and finds nothing";
    }
}

// The limit counts frame bytes without the line feed: a frame of exactly 1048576 bytes passes, and
// the next frame is still read normally.
TEST(FrameReaderTest, AcceptsExactlyTheLimit) {
    const std::string frame(static_cast<std::size_t>(kLimit), 'x');
    FileInput input(frame + "\n" + "next\n");
    FrameReader reader(input.fd(), kLimit);
    EXPECT_EQ(reader.read(), frame);
    EXPECT_EQ(reader.read(), "next");
}

TEST(FrameReaderTest, FailsOneByteBeyondTheLimitWithoutWaitingForTheLineFeed) {
    // Over a pipe that stays open, the reader must fail as soon as the extra byte arrives.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Writes kLimit + 1 bytes with no line feed and leaves the pipe open, so only counting bytes,
    // not seeing a line feed or end of input, can end the read.
    std::thread writer([fd = fds[1]] {
        const std::string bytes(static_cast<std::size_t>(kLimit) + 1, 'x');
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n <= 0) {
                break;
            }
            written += static_cast<std::size_t>(n);
        }
    });
    auto result = std::async(std::launch::async, [fd = fds[0]] {
        FrameReader reader(fd, kLimit);
        return readError(reader);
    });
    // The wait is bounded at 20 seconds; closing the write end afterwards gives a stuck reader end
    // of input, so join and get cannot hang.
    const bool finished = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::close(fds[1]);  // unblocks a reader that waited for more
    writer.join();
    ASSERT_TRUE(finished) << "the reader waited for a line feed";
    EXPECT_EQ(result.get(), FrameError::Kind::tooLarge);
    ::close(fds[0]);
}

TEST(FrameReaderTest, SmallLimitsCountBytesNotCharacters) {
    FileInput input("abcd\n\xC3\xA4\xC3\xA4\n\xC3\xA4\xC3\xA4x\n");
    // With a limit of 4: "abcd" is 4 bytes; "ää" is 2 characters but also 4 bytes, so both pass,
    // while "ääx" is 5 bytes and is refused.
    FrameReader reader(input.fd(), 4);
    EXPECT_EQ(reader.read(), "abcd");
    EXPECT_EQ(reader.read(), "\xC3\xA4\xC3\xA4");
    EXPECT_EQ(readError(reader), FrameError::Kind::tooLarge);
}

TEST(FrameReaderTest, RefusesMalformedUTF8WhenTheFrameEnds) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"overlong slash", "\xC0\xAF"},           {"overlong three-byte form", "\xE0\x80\xAF"},
        {"surrogate code point", "\xED\xA0\x80"}, {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"byte F5", "\xF5\x80\x80\x80"},          {"byte FF", "\xFF"},
        {"stray continuation byte", "a\x80"},     {"truncated sequence", "\xE2\x82"},
    };
    for (const auto& [name, bytes] : cases) {
        // Each bad sequence follows a valid "{}" frame, once before a line feed and once at end of
        // input; the valid frame must still come out first.
        for (const std::string& ending : {std::string("\n"), std::string()}) {
            FileInput input("{}\n" + bytes + ending);
            FrameReader reader(input.fd(), kLimit);
            EXPECT_EQ(reader.read(), "{}") << name;
            EXPECT_EQ(readError(reader), FrameError::Kind::invalidUTF8)
                << name << (ending.empty() ? " at the end of input" : " before a line feed");
        }
    }
    // A sequence cut by a chunk boundary is whole again once assembled.
    FileInput input(std::string(4095, 'a') + "\xE2\x82\xAC\n");
    FrameReader reader(input.fd(), kLimit);
    EXPECT_EQ(reader.read(), std::string(4095, 'a') + "\xE2\x82\xAC");
}

TEST(FrameReaderTest, ReportsReadErrorsWithTheirErrno) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FrameReader reader(fds[1], kLimit);  // reading the write end fails with EBADF
    try {
        reader.read();
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        // The failed read's errno arrives as a system_error in the generic category.
        EXPECT_EQ(error.code(), std::error_code(EBADF, std::generic_category()));
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

// Incremented inside the signal handler; atomic so the test thread sees each count.
std::atomic<int> signalsSeen{0};
void countSignal(int) { signalsSeen.fetch_add(1); }

TEST(FrameReaderTest, RepeatsReadsInterruptedBySignals) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::promise<pthread_t> started;
    // The reader thread publishes its own thread id, so the signals go to the thread blocked in
    // read.
    auto result = std::async(std::launch::async, [&started, fd = fds[0]] {
        started.set_value(::pthread_self());
        FrameReader reader(fd, kLimit);
        return reader.read();
    });
    const pthread_t readerThread = started.get_future().get();
    // Keep interrupting until several signals have landed; the reader blocks meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Signals are sent every 2 ms until 5 have been handled or 10 seconds pass; each one
    // interrupts the blocked read.
    while (signalsSeen.load() < 5 && std::chrono::steady_clock::now() < deadline) {
        ::pthread_kill(readerThread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GE(signalsSeen.load(), 5);
    // The frame is written only after the interruptions, so a reader that gave up on EINTR would
    // never return this value.
    ASSERT_EQ(::write(fds[1], "{\"a\":1}\n", 8), 8);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), "{\"a\":1}");
    ::close(fds[0]);
    ::close(fds[1]);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(DrainingLoopTest, StopsOnEndStopOrError) {
    std::vector<int> source = {1, 2, 3, 4};
    std::size_t next = 0;
    // Yields 1 to 4 and then nullopt; next counts how many items have been pulled.
    const auto over = [&]() -> std::optional<int> {
        return next < source.size() ? std::optional<int>(source[next++]) : std::nullopt;
    };
    std::vector<int> seen;
    drainingLoop(over, [&](int v) {
        seen.push_back(v);
        return LoopStep::next;
    });
    EXPECT_EQ(seen, source);

    next = 0;
    seen.clear();
    drainingLoop(over, [&](int v) {
        seen.push_back(v);
        return v == 2 ? LoopStep::stop : LoopStep::next;
    });
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(next, 2u) << "nothing is pulled after stop";

    next = 0;
    EXPECT_THROW(drainingLoop(over,
                              [](int v) -> LoopStep {
                                  if (v == 3) throw std::runtime_error("body");
                                  return LoopStep::next;
                              }),
                 std::runtime_error);
    // An exception from the body at item 3 propagates, and exactly 3 items have been pulled by
    // then.
    EXPECT_EQ(next, 3u);

    // An exception from the source itself propagates as well.
    EXPECT_THROW(drainingLoop([]() -> std::optional<int> { throw std::runtime_error("source"); },
                              [](int) { return LoopStep::next; }),
                 std::runtime_error);
}

TEST(DrainingLoopTest, EndsOnTheReadersError) {
    // The second frame, a single 0xFF byte, is invalid UTF-8. The body runs once for the first
    // frame, the reader's error then ends the loop, and the third frame is never read.
    FileInput input("{}\n\xFF\n{}\n");
    FrameReader reader(input.fd(), kLimit);
    int bodies = 0;
    EXPECT_THROW(drainingLoop([&] { return reader.read(); },
                              [&](const std::string&) {
                                  ++bodies;
                                  return LoopStep::next;
                              }),
                 FrameError);
    EXPECT_EQ(bodies, 1);
}

}  // namespace
}  // namespace norvel2
