/*
 * Runs the built system helper as a child process through `HelperProcess` and checks it over its
 * newline-delimited typed-frame protocol. The tests cover rejection of bad command lines, the
 * hello frame, dropping of foreign or malformed frames, the overlong-frame limit, and the exit
 * statuses for closed output, a vanished owner and Shutdown. They also send every contract message
 * type to check which ones are served, and check the SIGUSR1 main-thread block that exists only
 * with a test target. The small helpers start the process with this test's own pid as owner and
 * skip the unsolicited report frames, so each test reads only replies.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "ContractLimitsTable.h"
#include "HelperProcess.h"
#include "InferenceTestSupport.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "SystemHelperTestSupport.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

// This test process stays alive throughout, so its pid is a valid owner; the parser rejects 0 and
// 1.
std::string self() { return std::to_string(::getpid()); }

// The owner word must come second, so any extra flags such as `--test-target-pid=` are appended
// after the three fixed words.
HelperProcess startSystemHelper(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--typed", self(), "x"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return HelperProcess(systemHelperProgram(), {.arguments = arguments});
}

// The events a helper sends of its own accord, never as a reply.
bool isReport(const json& frame) {
    // Any type not listed, `Error` included, counts as a reply and is passed through by
    // `nextReply`.
    const auto& type = frame["messageType"];
    return type == "HelperState" || type == "Heartbeat" || type == "MicSituation" || type == "CaptureBlock" ||
           type == "KeyEvent" || type == "CaptureFailed" || type == "DictatedTextVerification";
}

// The next frame that is not part of the once-a-second report.
std::optional<json> nextReply(HelperProcess& helper, std::chrono::milliseconds timeout = 10s) {
    // One deadline covers the whole wait. If heartbeats take 3 s of a 10 s timeout, the next read
    // gets about 7 s, not a fresh 10 s.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is truncated to whole milliseconds, so the loop stops once less than
        // 1 ms is left instead of reading with a zero timeout.
        if (left.count() <= 0) return std::nullopt;
        auto frame = helper.nextFrame(left);
        // A missing frame (timeout or end of stream) is returned as nullopt, ending the wait.
        if (!frame || !isReport(*frame)) return frame;
    }
}

// A bad command line must end the helper before it writes any hello. It exits with 64, prints
// exactly the one error line on standard error, and leaves standard output empty. The last row
// fails on its first test-target flag (=1) even though the second names this process.
TEST(SystemHelperCommandLineProcessTest, BadCommandLinesExit64WithNothingOnOutput) {
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{}, "INVALID_ARGUMENTS"},
        {{"--typed", self()}, "INVALID_ARGUMENTS"},
        {{"x", self(), "y"}, "INVALID_ARGUMENTS"},
        {{"x", "--typed", "y"}, "INVALID_ARGUMENTS"},
        {{"--typed", "1", "x"}, "INVALID_ARGUMENTS"},
        {{"--typed", "0", "x"}, "INVALID_ARGUMENTS"},
        {{"--typed", "-42", "x"}, "INVALID_ARGUMENTS"},
        {{"--typed", "4x", "x"}, "INVALID_ARGUMENTS"},
        {{"--typed", "2147483648", "x"}, "INVALID_ARGUMENTS"},
        {{"--typed", self(), "x", "--test-target-pid="}, "INVALID_TEST_TARGET"},
        {{"--typed", self(), "x", "--test-target-pid=abc"}, "INVALID_TEST_TARGET"},
        {{"--typed", self(), "x", "--test-target-pid=1"}, "INVALID_TEST_TARGET"},
        {{"--typed", self(), "--test-target-pid=1", "--test-target-pid=" + self()}, "INVALID_TEST_TARGET"},
    };
    for (const auto& c : cases) {
        HelperProcess helper(systemHelperProgram(), {.arguments = c.arguments});
        EXPECT_EQ(helper.waitExit(), 64) << c.line;
        // Exact equality means no other diagnostic line may appear besides the error.
        EXPECT_EQ(helper.diagnostics(), c.line + "\n");
        EXPECT_EQ(helper.rawOutput(), "");
    }
}

// Wherever `--typed` stands, the first frame must be the hello. It carries no requestId and its
// instance id is 36 characters long. That instance id is what later frames must quote.
TEST(SystemHelperStreamProcessTest, HelloFirstWhereverTypedStands) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--typed", "+" + self(), "ignored"}, {"first", self(), "--typed"}, {"a", self(), "b", "--typed"}}) {
        HelperProcess helper(systemHelperProgram(), {.arguments = arguments});
        auto hello = helper.nextFrame();
        ASSERT_TRUE(hello) << helper.diagnostics();
        EXPECT_EQ((*hello)["messageType"], "hello");
        EXPECT_FALSE(hello->contains("requestId"));
        const auto& payload = (*hello)["payload"];
        EXPECT_EQ(payload["platform"], "darwin");
        EXPECT_EQ(payload["hotkey"], false);
        EXPECT_TRUE(payload.contains("microphone"));
        EXPECT_TRUE(payload["paste"].is_boolean());
        EXPECT_TRUE(payload["screenCapture"].is_boolean());
        EXPECT_FALSE(payload.contains("engines"));
        EXPECT_FALSE(payload.contains("vad"));
        EXPECT_EQ((*hello)["helperInstanceId"].get<std::string>().size(), 36u);
        helper.closeInput();
        EXPECT_EQ(helper.waitExit(), 0);
    }
}

// A Shutdown addressed to another instance must not end the helper; otherwise the later Ping would
// never be answered. The non-JSON line must show up as INVALID_TYPED_FRAME on standard error.
TEST(SystemHelperStreamProcessTest, FramesForAnotherInstanceAreDroppedEvenShutdown) {
    auto helper = startSystemHelper();
    const auto id = readHello(helper);
    ASSERT_FALSE(id.empty());
    helper.send("another-instance", "Shutdown", json::object(), "s");
    helper.send("another-instance", "Ping", {{"sequence", 1}}, "p1");
    helper.sendRaw("not json\n");
    // Sent without a request id, so the reply must also lack one.
    helper.send(id, "Ping", {{"sequence", 2}});
    auto ping = nextReply(helper);
    ASSERT_TRUE(ping);
    EXPECT_EQ((*ping)["messageType"], "Ping");
    EXPECT_EQ((*ping)["payload"], (json{{"sequence", 2}}));
    EXPECT_FALSE(ping->contains("requestId"));
    EXPECT_TRUE(helper.waitForDiagnostic("INVALID_TYPED_FRAME"));
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

TEST(SystemHelperStreamProcessTest, AFrameWithANulByteIsSkippedAndTheNextAnswered) {
    auto helper = startSystemHelper();
    const auto id = readHello(helper);
    ASSERT_FALSE(id.empty());
    const json ping = {
        {"protocolVersion", 1}, {"helperInstanceId", id}, {"messageType", "Ping"}, {"payload", {{"sequence", 1}}}};
    // The valid ping before the NUL byte is discarded with the rest of its line, so the first
    // reply must be sequence 2, not 1.
    helper.sendRaw(ping.dump() + std::string(1, '\0') + "garbage{{{\n");
    helper.send(id, "Ping", {{"sequence", 2}});
    auto reply = nextReply(helper);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["messageType"], "Ping");
    EXPECT_EQ((*reply)["payload"], (json{{"sequence", 2}}));
    EXPECT_TRUE(helper.waitForDiagnostic("INVALID_TYPED_FRAME"));
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

TEST(SystemHelperStreamProcessTest, OverlongFrameGivesOneInvalidLineAndExitZero) {
    auto helper = startSystemHelper();
    ASSERT_FALSE(readHello(helper).empty());
    // 1,048,577 bytes is one more than 1,048,576, with no newline. Exactly one INVALID_TYPED_FRAME
    // line is allowed for the whole run, not one per chunk.
    helper.sendRaw(std::string(1'048'577, 'x'));
    EXPECT_EQ(helper.waitExit(), 0);
    const auto& lines = helper.diagnostics();
    std::size_t invalid = 0;
    // Searching again from `at + 1` counts each occurrence once.
    for (auto at = lines.find("INVALID_TYPED_FRAME\n"); at != std::string::npos;
         at = lines.find("INVALID_TYPED_FRAME\n", at + 1)) {
        ++invalid;
    }
    EXPECT_EQ(invalid, 1u) << lines;
}

TEST(SystemHelperStreamProcessTest, ClosedOutputEndsWith70) {
    // The child starts with its standard output already closed, so writing the hello fails and the
    // helper must exit with 70.
    HelperProcess helper(systemHelperProgram(), {.arguments = {"--typed", self(), "x"}, .closedOutput = true});
    EXPECT_EQ(helper.waitExit(), 70);
    EXPECT_TRUE(helper.waitForDiagnostic("TYPED_FRAME_WRITE_FAILED"));
}

TEST(SystemHelperStreamProcessTest, MainProcessGoneEndsWithZeroWithoutAnotherState) {
    // A forked child that only waits stands in as an owner that can be killed on demand.
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    // `_exit` ends the forked copy without running atexit handlers or flushing this process's
    // stdio buffers a second time.
    if (parent == 0) {
        ::pause();
        ::_exit(0);
    }
    HelperProcess helper(systemHelperProgram(), {.arguments = {"--typed", std::to_string(parent), "x"}});
    ASSERT_FALSE(readHello(helper).empty());
    ASSERT_TRUE(helper.frameOfType("MicSituation", 3s));  // one whole report while the main process lives
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    // After the owner is killed and reaped, the helper must end by itself with 0 within 3 s.
    EXPECT_EQ(helper.waitExit(3s), 0);
    // Drains whatever was already written. A new HelperState there would mean a fresh report
    // started after the owner died.
    while (auto frame = helper.nextFrame(100ms)) {
        // At most the rest of a report that was already under way when the main process died.
        EXPECT_NE((*frame)["messageType"], "HelperState");
    }
}

TEST(SystemHelperStreamProcessTest, ShutdownIsAcknowledgedAndNothingAfterItIsHandled) {
    auto helper = startSystemHelper();
    const auto id = readHello(helper);
    helper.send(id, "Shutdown", json::object(), "s");
    // Queued right behind Shutdown, this Ping must never be answered. The next reply is the Ack,
    // and after exit no frame follows.
    helper.send(id, "Ping", {{"sequence", 3}}, "late");
    auto ack = nextReply(helper);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["messageType"], "Ack");
    EXPECT_EQ((*ack)["payload"], (json{{"command", "Shutdown"}}));
    EXPECT_EQ((*ack)["requestId"], "s");
    EXPECT_EQ(helper.waitExit(), 0);
    EXPECT_EQ(helper.nextFrame(100ms), std::nullopt);
}

// Every message type of the contract, sent with its minimal valid payload: the 33 served
// requests get their own reply, every other type "UNSUPPORTED_COMMAND"; each reply carries
// the request's id.
TEST(SystemHelperDispatchProcessTest, ServedAndUnservedTableFromTheContract) {
    const std::set<std::string> served = {
        "ClockSync",
        "ClockSyncApply",
        "Ping",
        "QueryReady",
        "Shutdown",
        "UpdateHotkeyConfig",
        "UpdateDictationState",
        "CheckStaleKeys",
        "PasteText",
        "CancelPaste",
        "CopyText",
        "ReleaseTarget",
        "PrepareCapture",
        "StartCapture",
        "StopCapture",
        "CancelCapture",
        "CaptureKeepAlive",
        "GetPermissions",
        "RequestPermissions",
        "GetSystemHotkeys",
        "GetKeyNames",
        "GetOutputVolume",
        "SetOutputVolume",
        "GetBrowserAccess",
        "SetBrowserAccess",
        "CaptureTarget",
        "ReadCorrectionField",
        "CaptureBrowserURL",
        "CaptureBrowserContent",
        "CaptureScreenText",
        "CaptureScreenshot",
        "ExtractContextNames",
        "CancelContextNames",
    };
    // 33 served names out of the contract's 76 rows leave 43 that must be refused, which is
    // checked below.
    ASSERT_EQ(served.size(), 33u);
    const auto rows = limits::messageRows();
    ASSERT_EQ(rows.size(), 76u);

    // The capture engine answers "StartCapture" with the first audio: the microphone hears a second.
    ProfileFolder folder;
    // Per the comment above, the recording is fed to the microphone so that StartCapture, whose
    // reply waits for first audio, can be answered.
    const auto spoken = folder.writeRecording("spoken", 16000);
    const auto controlPath = desktopControlPath("table");
    HelperProcess helper(systemHelperProgram(),
                         {.arguments = {"--typed", self(), "x"},
                          .environment = {std::string(testDesktopControlVariable) + "=" + controlPath}});
    const auto id = readHello(helper);
    ASSERT_FALSE(id.empty());
    DesktopControlClient control(controlPath);
    int unserved = 0;
    for (const auto& row : rows) {
        // Shutdown would end the helper, so it is sent only after every other row.
        if (row.wireName == "Shutdown") continue;  // last, below
        // The contract's minimal frame gets this helper's instance id and a request id of
        // "r-<name>", so each reply can be matched to its row.
        json frame = limits::minimalFrame(row.wireName);
        frame["helperInstanceId"] = id;
        const std::string requestID = "r-" + row.wireName;
        frame["requestId"] = requestID;
        helper.sendRaw(frame.dump() + "\n");
        if (row.wireName == "StartCapture") {
            // Fed only after StartCapture is sent; otherwise the reply waiting for audio would not
            // come.
            control.call({{"command", "feedMicrophone"}, {"wav", spoken.string()}, {"asFastAsPossible", true}});
        }
        auto reply = nextReply(helper);
        ASSERT_TRUE(reply) << row.wireName << "\n" << helper.diagnostics();
        EXPECT_EQ((*reply)["requestId"], requestID) << row.wireName << ": " << reply->dump();
        const bool refused = (*reply)["messageType"] == "Error" && (*reply)["payload"]["code"] == "UNSUPPORTED_COMMAND";
        // A row counts as refused only if it is an Error with UNSUPPORTED_COMMAND, and that must
        // hold exactly for the names outside `served`.
        EXPECT_EQ(refused, served.count(row.wireName) == 0) << row.wireName << ": " << reply->dump();
        if (refused) {
            ++unserved;
            EXPECT_EQ((*reply)["payload"],
                      (json{{"code", "UNSUPPORTED_COMMAND"}, {"message", "Unbekannter Helferauftrag."}}));
        }
    }
    EXPECT_EQ(unserved, 43);

    // An unserved message without request id is answered without one.
    json hello = limits::minimalFrame("hello");
    hello["helperInstanceId"] = id;
    hello.erase("requestId");
    helper.sendRaw(hello.dump() + "\n");
    auto refused = nextReply(helper);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["payload"]["code"], "UNSUPPORTED_COMMAND");
    EXPECT_FALSE(refused->contains("requestId"));

    helper.send(id, "Shutdown", json::object(), "r-Shutdown");
    auto ack = nextReply(helper);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["requestId"], "r-Shutdown");
    EXPECT_EQ(helper.waitExit(), 0);
}

// With a test target, SIGUSR1 blocks the helper's main thread. A Ping sent during the block must
// wait until it ends. The start and end lines on standard error carry numbers whose difference
// measures the block.
TEST(SystemHelperTestModeProcessTest, MainThreadBlockHoldsRequestsUntilItEnds) {
    auto helper = startSystemHelper({"--test-target-pid=" + self()});
    const auto id = readHello(helper);
    ASSERT_FALSE(id.empty());
    // The hook is installed right after the start; a ping round trip shows the loop runs.
    helper.send(id, "Ping", {{"sequence", 1}}, "p1");
    ASSERT_TRUE(nextReply(helper));

    ::kill(helper.pid(), SIGUSR1);
    const auto started = std::chrono::steady_clock::now();
    // Polls for up to 5 s until the start line shows the block is in effect before sending the
    // Ping.
    while (helper.diagnostics().find("TEST_HELPER_MAIN_BLOCK:started:") == std::string::npos &&
           std::chrono::steady_clock::now() - started < 5s) {
        helper.nextFrame(20ms);  // reads standard error too; only reports can come now
    }
    helper.send(id, "Ping", {{"sequence", 2}}, "p2");
    auto reply = nextReply(helper, 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["requestId"], "p2");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s) << "answered while the main thread was blocked";
    // Lines go out on a thread of their own, apart from the frames: the line may follow the reply.
    helper.diagnosticStartingWith("TEST_HELPER_MAIN_BLOCK:ended:", 5s);
    const auto& lines = helper.diagnostics();
    const auto first = lines.find("TEST_HELPER_MAIN_BLOCK:started:");
    const auto second = lines.find("TEST_HELPER_MAIN_BLOCK:ended:");
    ASSERT_NE(first, std::string::npos) << lines;
    ASSERT_NE(second, std::string::npos) << lines;
    // Parses the digits after the prefix up to that line's newline.
    const auto number = [&](std::size_t at, std::size_t prefix) {
        return std::stoull(lines.substr(at + prefix, lines.find('\n', at) - at - prefix));
    };
    // 29 and 31 are the lengths of "TEST_HELPER_MAIN_BLOCK:ended:" and
    // "TEST_HELPER_MAIN_BLOCK:started:". The difference of the two numbers must be at least
    // 2,900,000,000 and below 6,000,000,000.
    const auto blocked = number(second, 29) - number(first, 31);
    EXPECT_GE(blocked, 2'900'000'000ull);
    EXPECT_LT(blocked, 6'000'000'000ull);
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

// SIGUSR1 must kill the helper when no test target was given. The status is reported as 128 plus
// the signal number, the same convention the exit tests use for signal deaths.
TEST(SystemHelperTestModeProcessTest, WithoutTestTargetThereIsNoBlockHook) {
    auto helper = startSystemHelper();
    ASSERT_FALSE(readHello(helper).empty());
    ::kill(helper.pid(), SIGUSR1);
    // SIGUSR1 with its default disposition ends the process.
    EXPECT_EQ(helper.waitExit(), 128 + SIGUSR1);
}

}  // namespace
}  // namespace norvel2::test
