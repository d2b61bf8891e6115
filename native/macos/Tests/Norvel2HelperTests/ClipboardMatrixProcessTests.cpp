#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "DesktopHelperFixture.h"
#include "Norvel2Helper/TestDesktopSetup.h"
#include "PasteboardRecord.h"

// Every way the real helper ends, in every state a paste can leave the clipboard in: once the
// process has gone, the pasteboard holds the user's own text, or the dictated text where a
// blocked paste leaves it for the user, and the process ended with its own exit status.

namespace norvel2::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsersText = "Meine Notiz";
constexpr const char* kDictated = "Diktierter Text";
constexpr const char* kSystemEvents = "com.apple.systemevents";

enum class Ending { stdoutClosed, stdinClosed, shutdown, sigterm, tapStorm, ownerKilled };

enum class State {
    clipboardBeforeTheRead,        // the dictated text is lent; the target has not read it after Command-V
    clipboardAfterTheRead,         // the target read it; the write-back is half a second away
    typing,                        // typed key by key, with a Tab; the clipboard is never touched
    blockLeavesText,               // blocked: the dictated text stays for the user to paste by hand
    blockReadByAClipboardManager,  // the same, read at once by a clipboard manager
    cancelled,                     // cancelled while the text was lent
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
};

// A stand-in main process for the rows that lose it: it only waits to be killed.
class OwnerProcess {
public:
    OwnerProcess() {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (;;) ::pause();
        }
    }
    ~OwnerProcess() { kill(); }
    pid_t pid() const { return pid_; }
    // Killed and reaped, so the helper's liveness check no longer finds it.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

class ClipboardMatrixProcessTest : public ::testing::TestWithParam<std::tuple<EndingRow, StateRow>> {
protected:
    void start(const std::string& name, pid_t owner) {
        recordPath_ = pasteboardRecordPath("matrix-" + name);
        helper_.emplace("matrix-" + name,
                        DesktopHelper::Options{
                            .owner = owner,
                            .environment = {std::string(testPasteboardRecordVariable) + "=" + recordPath_}});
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
            if (last && last->own && last->lazy) return true;
            helper_->quietFor(10ms);
        }
        return false;
    }

    // Brings the paste into its state; the report it ends with.
    std::optional<json> paste(State state) {
        const auto editor =
            control({{"command", "launchApplication"}, {"name", "Notizen"}, {"bundleId", "com.example.notes"}})["pid"];
        const bool clipboardStage = state == State::clipboardBeforeTheRead || state == State::clipboardAfterTheRead;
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
                        {"restoreDelay", 5}};
        switch (state) {
            case State::clipboardBeforeTheRead:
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
        helper_->send("PasteText", request, "paste");
        if (state == State::cancelled) {
            if (!lentWithin(5s)) return std::nullopt;
            helper_->send("CancelPaste", {{"pasteId", "P"}}, "cancel");
        }
        return helper_->reply("paste");
    }

    std::optional<int> end(Ending ending, OwnerProcess& owner) {
        HelperProcess& process = helper_->process();
        switch (ending) {
            case Ending::stdoutClosed:
                process.closeOutput();
                break;
            case Ending::stdinClosed:
                process.closeInput();
                break;
            case Ending::shutdown: {
                helper_->send("Shutdown", json::object(), "shutdown");
                const auto ack = helper_->reply("shutdown");
                EXPECT_TRUE(ack && (*ack)["messageType"] == "Ack") << (ack ? ack->dump() : "no reply");
                break;
            }
            case Ending::sigterm:
                ::kill(process.pid(), SIGTERM);
                break;
            case Ending::tapStorm:
                // The system keeps disabling the tap until it gives up.
                for (int i = 0; i < 60; ++i) {
                    helper_->control({{"command", "disableTaps"}});
                    if (auto status = process.waitExit(30ms)) return status;
                }
                break;
            case Ending::ownerKilled:
                owner.kill();
                break;
        }
        return process.waitExit(15s);
    }

    std::string recordPath_;
    std::optional<DesktopHelper> helper_;
};

// What the paste reports when it has reached its state.
void expectReport(State state, const json& report) {
    const json& payload = report["payload"];
    switch (state) {
        case State::clipboardBeforeTheRead:
        case State::clipboardAfterTheRead:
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
    OwnerProcess owner;
    ASSERT_GT(owner.pid(), 0);
    start(std::string(ending.name) + "-" + state.name, owner.pid());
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
    if (state.state == State::clipboardBeforeTheRead || state.state == State::cancelled) {
        EXPECT_TRUE(before.lazyAtEnd()) << "the dictated text is not lent before the end";
    }

    const auto status = end(ending.ending, owner);
    ASSERT_TRUE(status) << "still running; " << process.diagnostics();
    EXPECT_EQ(*status, ending.status) << process.diagnostics();

    const auto after = PasteboardRecord::read(recordPath_);
    EXPECT_FALSE(after.lazyAtEnd()) << "the dictated text was still lent when the helper ended";
    EXPECT_EQ(after.textAtEnd(), state.leavesDictatedText ? kDictated : kUsersText)
        << "the pasteboard's text after the helper ended";
}

std::string rowName(const ::testing::TestParamInfo<std::tuple<EndingRow, StateRow>>& info) {
    return std::get<1>(info.param).name;
}

// One instantiation per way to end: each runs as one test entry, its rows one after another.
#define NORVEL2_CLIPBOARD_MATRIX(Name, ending, status)                                               \
    INSTANTIATE_TEST_SUITE_P(Name, ClipboardMatrixProcessTest,                                   \
                             ::testing::Combine(::testing::Values(EndingRow{#Name, ending, status}), \
                                                ::testing::ValuesIn(kStates)),                   \
                             rowName)

NORVEL2_CLIPBOARD_MATRIX(StdoutClosed, Ending::stdoutClosed, 70);
NORVEL2_CLIPBOARD_MATRIX(StdinClosed, Ending::stdinClosed, 0);
NORVEL2_CLIPBOARD_MATRIX(Shutdown, Ending::shutdown, 0);
// The helper gives back and then dies of the signal, as the main process expects of SIGTERM.
NORVEL2_CLIPBOARD_MATRIX(Sigterm, Ending::sigterm, 128 + SIGTERM);
NORVEL2_CLIPBOARD_MATRIX(TapStorm, Ending::tapStorm, 86);
NORVEL2_CLIPBOARD_MATRIX(OwnerKilled, Ending::ownerKilled, 0);

}  // namespace
}  // namespace norvel2::test
