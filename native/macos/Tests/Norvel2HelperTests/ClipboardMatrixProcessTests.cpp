#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "DesktopHelperFixture.h"
#include "Eventually.h"
#include "Norvel2Helper/TestDesktopSetup.h"
#include "PasteboardRecord.h"
#include "SanitizerBuild.h"
#include "StandInOwner.h"

// Every way the real helper ends, in every state a paste can leave the clipboard in: once the
// process has gone, the pasteboard holds the user's own text, or the dictated text where a
// blocked paste leaves it for the user, and the process ended with its own exit status. The
// states include a main process that sends another paste as the end comes, one that has
// stopped reading the helper's output, one that never reads its standard error, and a helper
// stopped and continued while it gives back.

namespace norvel2::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsersText = "Meine Notiz";
constexpr const char* kDictated = "Diktierter Text";
constexpr const char* kLateText = "Zu spät";
constexpr const char* kSystemEvents = "com.apple.systemevents";

enum class Ending { stdoutClosed, stdinClosed, shutdown, sigterm, sigint, sighup, tapStorm, ownerKilled };

enum class State {
    clipboardBeforeTheRead,        // the dictated text is lent; the target has not read it after Command-V
    clipboardAfterTheRead,         // the target read it; the write-back is half a second away
    typing,                        // typed key by key, with a Tab; the clipboard is never touched
    blockLeavesText,               // blocked: the dictated text stays for the user to paste by hand
    blockReadByAClipboardManager,  // the same, read at once by a clipboard manager
    cancelled,                     // cancelled while the text was lent
    // As before the read, with a second paste (the first has reported, so it is admitted) sent
    // just before the end is asked for,
    latePasteBeforeTheEnd,
    // or sent from just after it, until the process has gone.
    latePasteAfterTheEnd,
    // As before the read, but the main process stopped reading before the paste and left the
    // helper's output pipe full: the report waits unwritten.
    outputFull,
    // As a late paste before the end, but the main process has stopped reading the helper's
    // standard error, whose pipe is full: the late paste's first diagnostic line finds no room
    // while the first paste's text is lent.
    errorUnread,
    // As before the read, and the whole process is stopped (a debugger, a machine short of
    // memory) for longer than the give-back's patience just after the end began, then continued.
    frozenDuringTheEnd,
};

struct EndingRow {
    const char* name;
    Ending ending;
    int status;  // the exit status this way of ending gives
};

struct StateRow {
    const char* name;
    State state;
    bool leavesDictatedText;
};

// Rows print as their names in test output.
void PrintTo(const EndingRow& row, std::ostream* out) { *out << row.name; }
void PrintTo(const StateRow& row, std::ostream* out) { *out << row.name; }

const StateRow kStates[] = {
    {"ClipboardBeforeTheRead", State::clipboardBeforeTheRead, false},
    {"ClipboardAfterTheRead", State::clipboardAfterTheRead, false},
    {"Typing", State::typing, false},
    {"BlockLeavesText", State::blockLeavesText, true},
    {"BlockReadByAClipboardManager", State::blockReadByAClipboardManager, true},
    {"Cancelled", State::cancelled, false},
    {"LatePasteBeforeTheEnd", State::latePasteBeforeTheEnd, false},
    {"LatePasteAfterTheEnd", State::latePasteAfterTheEnd, false},
    {"OutputFull", State::outputFull, false},
    {"ErrorUnread", State::errorUnread, false},
    {"FrozenDuringTheEnd", State::frozenDuringTheEnd, false},
};

// The states in which the dictated text is lent when the paste has reported.
bool lentAtTheReport(State state) {
    return state == State::clipboardBeforeTheRead || state == State::latePasteBeforeTheEnd ||
           state == State::latePasteAfterTheEnd || state == State::outputFull || state == State::errorUnread ||
           state == State::frozenDuringTheEnd;
}

// A helper with the user's text on the pasteboard, a paste brought into one of the states and
// the helper ended one of the ways; the pasteboard's record outlives it.
class ClipboardProcessFixture : public ::testing::Test {
protected:
    void start(const std::string& name, pid_t owner, bool fillableOutput = false, bool fillableError = false) {
        recordPath_ = pasteboardRecordPath("matrix-" + name);
        helper_.emplace(
            "matrix-" + name,
            DesktopHelper::Options{.owner = owner,
                                   .environment = {std::string(testPasteboardRecordVariable) + "=" + recordPath_},
                                   .fillableOutput = fillableOutput,
                                   .smallError = fillableError,
                                   .fillableError = fillableError});
    }

    json control(const json& request) {
        auto answer = helper_->control(request);
        EXPECT_EQ(answer.value("ok", false), true) << request.dump() << " -> " << answer.dump();
        return answer;
    }

    // The helper has put the dictated text on the pasteboard for a clipboard paste.
    bool lentWithin(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            const auto last = PasteboardRecord::read(recordPath_).last();
            if (last && last->own && last->lazy) {
                lentAt_ = Clock::now();
                return true;
            }
            helper_->quietFor(10ms);
        }
        return false;
    }

    // Brings the paste into its state; the report it ends with (with the output full: an
    // empty object once the report waits for room, as it cannot be read).
    std::optional<json> paste(State state, double restoreDelay = 5) {
        const auto editor =
            control({{"command", "launchApplication"}, {"name", "Notizen"}, {"bundleId", "com.example.notes"}})["pid"];
        const bool clipboardStage = lentAtTheReport(state) || state == State::clipboardAfterTheRead;
        json fields = {{{"text", "Hallo "}, {"ignoresWrites", clipboardStage}}};
        if (state == State::typing) fields.push_back({{"text", ""}});  // where the Tab leads
        control({{"command", "addFields"}, {"pid", editor}, {"fields", fields}});
        control({{"command", "pasteboardWrite"}, {"text", kUsersText}});
        helper_->send("CaptureTarget", {{"sessionId", "S"}}, "target");
        auto captured = helper_->reply("target");
        if (!captured || !(*captured)["payload"].contains("targetHandle")) return std::nullopt;
        json request = {{"pasteId", "P"},
                        {"sessionId", "S"},
                        {"text", kDictated},
                        {"routing", "recordingTarget"},
                        {"targetHandle", (*captured)["payload"]["targetHandle"]},
                        {"restoreDelay", restoreDelay}};
        switch (state) {
            case State::clipboardBeforeTheRead:
            case State::latePasteBeforeTheEnd:
            case State::latePasteAfterTheEnd:
            case State::outputFull:
            case State::errorUnread:
            case State::frozenDuringTheEnd:
                control({{"command", "pasteReadDelay"}, {"pid", editor}});  // never reads
                break;
            case State::clipboardAfterTheRead:
                break;
            case State::typing:
                request["text"] = std::string("Diktierter{{TAB}}Text");
                break;
            case State::blockLeavesText:
                request.erase("targetHandle");
                break;
            case State::blockReadByAClipboardManager:
                control({{"command", "clipboardManager"}, {"reads", "everyChange"}});
                request.erase("targetHandle");
                break;
            case State::cancelled:
                // System Events takes longer than the scripted paste's timeout, so the text stays
                // lent long enough for the cancel to come while the attempt waits for the read.
                control({{"command", "automationPrompt"}, {"bundleId", kSystemEvents}, {"allow", true}});
                control({{"command", "automationLatency"}, {"bundleId", kSystemEvents}, {"ms", 5000}});
                request["useAppleScript"] = true;
                break;
        }
        firstPaste_ = request;
        if (state == State::outputFull) {
            // The heartbeat goes out once a second: just after one, the report comes well before
            // the next, so it is the report that meets the full pipe.
            helper_->event([](const json& frame) { return frame.value("messageType", "") == "Heartbeat"; }, 3s);
            helper_->process().fillOutput();
            helper_->send("PasteText", request, "paste");
            if (!lentWithin(5s)) return std::nullopt;
            // The staging: the report comes 0.4 s after the key stroke when the target does not
            // read, and waits for room in the pipe with the user's items still aside. The frame
            // the helper is stuck writing shows it is the report that waits; should a heartbeat
            // have met the pipe first all the same (a slow machine), the report queues behind it
            // once due.
            const bool reportWaits = eventually(
                [&] {
                    const auto waiting = helper_->process().frameWaitingForRoom();
                    if (!waiting) return false;
                    return waiting->value("requestId", "") == "paste" || Clock::now() - lentAt_ >= 400ms;
                },
                10s);
            if (!reportWaits) return std::nullopt;
            return json::object();
        }
        helper_->send("PasteText", request, "paste");
        if (state == State::cancelled) {
            if (!lentWithin(5s)) return std::nullopt;
            helper_->send("CancelPaste", {{"pasteId", "P"}}, "cancel");
        }
        return helper_->reply("paste");
    }

    // A second paste into the same target, with a paste id and text of its own.
    void sendLatePaste() {
        json request = firstPaste_;
        request["pasteId"] = "P2";
        request["text"] = std::string(kLateText);
        helper_->send("PasteText", request, "late");
    }

    // Asks for the end without waiting for anything it brings. A closed output ends the helper
    // only at its next write.
    void beginEnding(Ending ending, StandInOwner& owner) {
        HelperProcess& process = helper_->process();
        switch (ending) {
            case Ending::stdoutClosed:
                process.closeOutput();
                break;
            case Ending::stdinClosed:
                process.closeInput();
                break;
            case Ending::shutdown:
                helper_->send("Shutdown", json::object(), "shutdown");
                break;
            case Ending::sigterm:
            case Ending::sigint:
            case Ending::sighup:
                ::kill(process.pid(), signalOf(ending));
                break;
            case Ending::tapStorm:
                helper_->control({{"command", "disableTaps"}, {"times", 25}});
                break;
            case Ending::ownerKilled:
                owner.end();
                break;
        }
    }

    // The end is asked for, then another paste comes while the helper gives back: just after
    // a signal, "Shutdown" or a failed write has begun the end; for the endings the helper
    // notices at its next check (the tap's and the owner's, once a second) after that check,
    // while the give-back still waits up to 1.5 s for the target's read.
    std::optional<int> latePasteAfterTheEnd(Ending ending, StandInOwner& owner) {
        beginEnding(ending, owner);
        // A write now, so the end begins at once rather than at the next heartbeat.
        if (ending == Ending::stdoutClosed) helper_->send("Ping", {{"sequence", 1}}, "ping");
        const bool noticedAtACheck = ending == Ending::tapStorm || ending == Ending::ownerKilled;
        std::this_thread::sleep_for(noticedAtACheck ? 1200ms : 20ms);  // the staging itself
        sendLatePaste();
        return helper_->process().waitExit(15s);
    }

    // The end begins, and the whole process is stopped while it gives back (the target never
    // reads, so the give-back waits for the read): 100 ms after a signal, "Shutdown", the end of
    // input or a failed write began it; for the endings the helper notices at a once-a-second
    // check (the tap's and the owner's), once the helper has stopped answering, which is the
    // first thing the end does. Stopped for longer than the give-back's patience, then continued.
    std::optional<int> frozenDuringTheEnd(Ending ending, StandInOwner& owner) {
        HelperProcess& process = helper_->process();
        beginEnding(ending, owner);
        if (ending == Ending::tapStorm || ending == Ending::ownerKilled) {
            EXPECT_TRUE(answersStopWithin(3s)) << "the helper still answers after its check";
        } else {
            // A write now, so the end begins at once rather than at the next heartbeat.
            if (ending == Ending::stdoutClosed) helper_->send("Ping", {{"sequence", 1}}, "ping");
            std::this_thread::sleep_for(100ms);  // the staging itself
        }
        if (!process.stop()) {
            ADD_FAILURE() << "the helper could not be stopped during its end";
            return process.waitExit(15s);
        }
        EXPECT_TRUE(PasteboardRecord::read(recordPath_).lazyAtEnd()) << "the give-back was over before the stop";
        std::this_thread::sleep_for(3s);  // the stop itself, longer than the give-back's 2 s
        process.resume();
        return process.waitExit(15s);
    }

    // Pings the helper every few milliseconds until one goes unanswered for 100 ms: its output
    // has closed, as an end does first. False when it still answers after `timeout`.
    bool answersStopWithin(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (int sequence = 1; Clock::now() < deadline; ++sequence) {
            const std::string id = "alive" + std::to_string(sequence);
            helper_->send("Ping", {{"sequence", sequence}}, id);
            if (!helper_->reply(id, 100ms)) return true;
            helper_->quietFor(10ms);  // the pace of the pings
        }
        return false;
    }

    static int signalOf(Ending ending) {
        return ending == Ending::sigint ? SIGINT : ending == Ending::sighup ? SIGHUP : SIGTERM;
    }

    // Ends the helper with the paste in its state. A closed output is left to the helper's own
    // next write (a heartbeat, or a report the paste still owes), as when the main process goes.
    std::optional<int> end(Ending ending, StandInOwner& owner, State state) {
        HelperProcess& process = helper_->process();
        if (state == State::latePasteAfterTheEnd) return latePasteAfterTheEnd(ending, owner);
        if (state == State::frozenDuringTheEnd) return frozenDuringTheEnd(ending, owner);
        if (state == State::latePasteBeforeTheEnd) sendLatePaste();
        if (state == State::errorUnread) {
            process.fillError();
            sendLatePaste();
            // The staging: its line waits for room, wherever the helper writes it from.
            EXPECT_TRUE(process.blockedWriting()) << "no line of the late paste met the full pipe";
        }
        if (ending == Ending::tapStorm) {
            // The system keeps disabling the tap until it gives up.
            for (int i = 0; i < 60; ++i) {
                helper_->control({{"command", "disableTaps"}});
                if (auto status = process.waitExit(30ms)) return status;
            }
            return process.waitExit(15s);
        }
        beginEnding(ending, owner);
        // With the output full the acknowledgement cannot be read.
        if (ending == Ending::shutdown && state != State::outputFull) {
            const auto ack = helper_->reply("shutdown");
            EXPECT_TRUE(ack && (*ack)["messageType"] == "Ack") << (ack ? ack->dump() : "no reply");
        }
        return process.waitExit(15s);
    }

    std::string recordPath_;
    std::optional<DesktopHelper> helper_;
    json firstPaste_;
    Clock::time_point lentAt_;  // when lentWithin saw the dictated text lent
};

class ClipboardMatrixProcessTest : public ClipboardProcessFixture,
                                   public ::testing::WithParamInterface<std::tuple<EndingRow, StateRow>> {};

// What the paste reports when it has reached its state.
void expectReport(State state, const json& report) {
    if (state == State::outputFull) return;  // it cannot be read
    const json& payload = report["payload"];
    switch (state) {
        case State::outputFull:
            break;
        case State::clipboardBeforeTheRead:
        case State::clipboardAfterTheRead:
        case State::latePasteBeforeTheEnd:
        case State::latePasteAfterTheEnd:
        case State::errorUnread:
        case State::frozenDuringTheEnd:
            EXPECT_EQ(report["messageType"], "PasteOutcome");
            EXPECT_EQ(payload["stage"], "clipboard");
            EXPECT_EQ(payload["success"], true);
            break;
        case State::typing:
            EXPECT_EQ(report["messageType"], "PasteOutcome");
            EXPECT_EQ(payload["stage"], "typing");
            EXPECT_EQ(payload["success"], true);
            break;
        case State::blockLeavesText:
        case State::blockReadByAClipboardManager:
            EXPECT_EQ(report["messageType"], "PasteBlocked");
            EXPECT_EQ(payload["reason"], "targetUnreachable");
            break;
        case State::cancelled:
            EXPECT_EQ(report["messageType"], "PasteBlocked");
            EXPECT_EQ(payload["reason"], "cancelled");
            break;
    }
}

TEST_P(ClipboardMatrixProcessTest, PasteboardAfterTheHelperEnded) {
    const auto& [ending, state] = GetParam();
    if (state.state == State::latePasteAfterTheEnd && ending.ending == Ending::stdinClosed) {
        GTEST_SKIP() << "nothing can be sent after the end of input";
    }
    StandInOwner owner;
    ASSERT_GT(owner.pid(), 0);
    start(std::string(ending.name) + "-" + state.name, owner.pid(), state.state == State::outputFull,
          state.state == State::errorUnread);
    HelperProcess& process = helper_->process();
    ASSERT_FALSE(helper_->instance().empty()) << process.diagnostics();

    const auto report = paste(state.state);
    ASSERT_TRUE(report) << process.diagnostics();
    expectReport(state.state, *report);
    const auto before = PasteboardRecord::read(recordPath_);
    if (state.leavesDictatedText) {
        EXPECT_EQ(before.textAtEnd(), kDictated);
        EXPECT_FALSE(before.lazyAtEnd());
    }
    if (lentAtTheReport(state.state) || state.state == State::cancelled) {
        EXPECT_TRUE(before.lazyAtEnd()) << "the dictated text is not lent before the end";
    }

    const auto status = end(ending.ending, owner, state.state);
    ASSERT_TRUE(status) << "still running; " << process.diagnostics();
    EXPECT_EQ(*status, ending.status) << process.diagnostics();

    const auto after = PasteboardRecord::read(recordPath_);
    EXPECT_FALSE(after.lazyAtEnd()) << "the dictated text was still lent when the helper ended";
    EXPECT_EQ(after.textAtEnd(), state.leavesDictatedText ? kDictated : kUsersText)
        << "the pasteboard's text after the helper ended";
    // The give-back ran, rather than the end going on without it.
    EXPECT_EQ(process.diagnostics().find("CLIPBOARD_GIVE_BACK_TIMEOUT"), std::string::npos) << process.diagnostics();
}

class StoppedReaderProcessTest : public ClipboardProcessFixture {
protected:
    // The user's own items are back on the pasteboard.
    bool usersTextBack() const {
        const auto record = PasteboardRecord::read(recordPath_);
        return !record.lazyAtEnd() && record.textAtEnd() == kUsersText;
    }
};

// The main process stops reading (its end of the pipe open, the pipe full) while a paste has the
// user's items aside. They come back after the paste's restore delay all the same, and once it
// reads again every frame arrives, in the order the helper sent them.
TEST_F(StoppedReaderProcessTest, ItemsComeBackOnTimeAndEveryFrameFollowsInOrder) {
    start("stoppedReader", ::getpid(), true);
    HelperProcess& process = helper_->process();
    ASSERT_FALSE(helper_->instance().empty()) << process.diagnostics();
    // The target never reads, so the items come back one restore delay after the key stroke.
    const auto report = paste(State::outputFull, 1.0);
    ASSERT_TRUE(report) << "the paste's report never came to wait for room; " << process.diagnostics();

    const bool backInTime = eventually([&] { return usersTextBack(); }, 3s);
    const auto asideMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lentAt_).count();
    EXPECT_TRUE(backInTime) << "the user's items were still aside " << asideMs << " ms after the paste";
    RecordProperty("itemsAsideWithoutReaderMs", std::to_string(asideMs));
    // Requests still come in while nobody reads; their answers wait behind the report.
    for (int sequence = 1; sequence <= 3; ++sequence) {
        helper_->send("Ping", {{"sequence", sequence}}, "ping" + std::to_string(sequence));
    }

    process.resumeReading();
    if (!backInTime) {
        const auto resumedAt = Clock::now();
        bool back = false;
        while (!(back = usersTextBack()) && Clock::now() - resumedAt < 15s) helper_->quietFor(10ms);
        const auto afterMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resumedAt).count();
        ADD_FAILURE() << "the user's items came back only " << afterMs << " ms after the reading resumed"
                      << (back ? "" : " (not at all)");
    }
    const auto outcome = helper_->reply("paste");
    ASSERT_TRUE(outcome) << process.diagnostics();
    EXPECT_EQ((*outcome)["messageType"], "PasteOutcome");
    EXPECT_EQ((*outcome)["payload"]["stage"], "clipboard");
    for (const char* ping : {"ping1", "ping2", "ping3"}) ASSERT_TRUE(helper_->reply(ping)) << ping;
    EXPECT_EQ(helper_->replyOrder(), (std::vector<std::string>{"target", "paste", "ping1", "ping2", "ping3"}));

    process.closeInput();
    EXPECT_EQ(process.waitExit(15s), 0) << process.diagnostics();
    EXPECT_EQ(PasteboardRecord::read(recordPath_).textAtEnd(), kUsersText);
}

// A main process that never reads again, while the helper goes on answering: past a bound that
// no live main process reaches, the helper counts it as lost, gives the user's items back and
// ends as on a failed write, instead of keeping every unread answer in memory.
TEST_F(StoppedReaderProcessTest, AReaderThatNeverReadsAgainIsLostPastABound) {
    if (sanitizerBuild) GTEST_SKIP() << "tens of thousands of answers take minutes under the sanitizers";
    start("lostReader", ::getpid(), true);
    HelperProcess& process = helper_->process();
    ASSERT_FALSE(helper_->instance().empty()) << process.diagnostics();
    // The key names make a large answer; its size, while the main process still reads.
    helper_->send("GetKeyNames", json::object(), "names");
    const auto names = helper_->reply("names");
    ASSERT_TRUE(names) << process.diagnostics();
    const std::size_t answerBytes = names->dump().size();
    const auto report = paste(State::outputFull);
    ASSERT_TRUE(report) << "the paste's report never came to wait for room; " << process.diagnostics();

    // Requests for answers of twice the 64 MiB the helper keeps for a reader, in batches with a
    // look between them whether it has ended.
    const json request = {{"protocolVersion", 1},
                          {"helperInstanceId", helper_->instance()},
                          {"messageType", "GetKeyNames"},
                          {"payload", json::object()},
                          {"requestId", "names"}};
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += request.dump() + "\n";
    const std::size_t batches = 2 * (std::size_t{64} << 20) / answerBytes / 1000 + 1;
    std::optional<int> status;
    for (std::size_t sent = 0; sent < batches && !status; ++sent) {
        if (!process.sendRawWithin(batch, 30s)) break;  // it stopped reading, or has gone
        status = process.waitExit(0ms);
    }
    if (!status) status = process.waitExit(60s);
    ASSERT_TRUE(status) << "still running with every answer unread; " << process.diagnostics();
    EXPECT_EQ(*status, 70) << process.diagnostics();
    EXPECT_FALSE(process.diedOfSignal());
    EXPECT_NE(process.diagnostics().find("TYPED_FRAME_WRITE_FAILED"), std::string::npos) << process.diagnostics();
    EXPECT_EQ(process.diagnostics().find("CLIPBOARD_GIVE_BACK_TIMEOUT"), std::string::npos) << process.diagnostics();
    const auto after = PasteboardRecord::read(recordPath_);
    EXPECT_FALSE(after.lazyAtEnd()) << "the dictated text was still lent when the helper ended";
    EXPECT_EQ(after.textAtEnd(), kUsersText);
}

std::string rowName(const ::testing::TestParamInfo<std::tuple<EndingRow, StateRow>>& info) {
    return std::get<1>(info.param).name;
}

// One instantiation per way to end: each runs as one test entry, its rows one after another.
#define NORVEL2_CLIPBOARD_MATRIX(Name, ending, status)                                                         \
    INSTANTIATE_TEST_SUITE_P(                                                                                  \
        Name, ClipboardMatrixProcessTest,                                                                      \
        ::testing::Combine(::testing::Values(EndingRow{#Name, ending, status}), ::testing::ValuesIn(kStates)), \
        rowName)

NORVEL2_CLIPBOARD_MATRIX(StdoutClosed, Ending::stdoutClosed, 70);
NORVEL2_CLIPBOARD_MATRIX(StdinClosed, Ending::stdinClosed, 0);
NORVEL2_CLIPBOARD_MATRIX(Shutdown, Ending::shutdown, 0);
// The helper gives back and then dies of the signal, as the main process expects of SIGTERM.
NORVEL2_CLIPBOARD_MATRIX(Sigterm, Ending::sigterm, 128 + SIGTERM);
NORVEL2_CLIPBOARD_MATRIX(Sigint, Ending::sigint, 128 + SIGINT);
NORVEL2_CLIPBOARD_MATRIX(Sighup, Ending::sighup, 128 + SIGHUP);
NORVEL2_CLIPBOARD_MATRIX(TapStorm, Ending::tapStorm, 86);
NORVEL2_CLIPBOARD_MATRIX(OwnerKilled, Ending::ownerKilled, 0);

}  // namespace
}  // namespace norvel2::test
