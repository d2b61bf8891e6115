#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "HelperProcess.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "Norvel2Helper/TestDesktopSetup.h"
#include "PasteboardRecord.h"
#include "StandInOwner.h"
#include "SystemHelperTestSupport.h"
#include "TemporaryFolder.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

constexpr const char* userText = "Meine eigene Zwischenablage";

// A system helper whose user has text of their own on the clipboard, in the middle of a
// clipboard paste: the dictated text is on the pasteboard, the user's items are set aside and
// the target has not read the text yet (it never does). The pasteboard's record outlives the
// process, so the test sees what the user was left with.
class PasteInFlight {
public:
    PasteInFlight(const std::string& name, pid_t owner)
        : folder_("exit-" + name),
          controlPath_((folder_ / "control").string()),
          recordPath_(pasteboardRecordPath("exit-" + name)),
          helper_(systemHelperProgram(),
                  {.arguments = {"--typed", std::to_string(owner), "x"},
                   .environment = {std::string(testDesktopControlVariable) + "=" + controlPath_,
                                   std::string(testPasteboardRecordVariable) + "=" + recordPath_},
                   .noCoreDump = true}) {
        instance_ = readHello(helper_);
        control_ = std::make_unique<DesktopControlClient>(controlPath_);
    }

    // False (with the reason in `failure`) when the paste did not get to the point wanted.
    bool start(std::string& failure) {
        if (instance_.empty()) return (failure = "no hello"), false;
        auto app = control({{"command", "launchApplication"}, {"name", "Notizen"}});
        if (app["ok"] != true) return (failure = app.dump()), false;
        const pid_t pid = app["pid"];
        control({{"command", "addTextField"}, {"pid", pid}});
        control({{"command", "automationPrompt"}, {"bundleId", "com.apple.systemevents"}, {"allow", true}});
        auto delay = control({{"command", "pasteReadDelay"}, {"pid", pid}});
        if (delay["ok"] != true) return (failure = delay.dump()), false;

        // Keys reach the main process only once the clocks are anchored.
        send("ClockSync", {{"t0", "1"}}, "sync");
        auto sync = reply("sync");
        if (!sync) return (failure = "no ClockSyncReply"), false;
        send("ClockSyncApply", {{"mainNs", "1000000000"}, {"peerNs", (*sync)["payload"]["peerNs"]}}, "apply");
        if (!reply("apply")) return (failure = "no ClockSyncApply ack"), false;

        send("CopyText", {{"sessionId", "S0"}, {"text", userText}}, "copy");
        if (!reply("copy")) return (failure = "no CopyText ack: " + helper_.diagnostics()), false;
        // The scripted paste goes through the clipboard; the long restore delay keeps the
        // user's items aside for the whole test unless an exit gives them back.
        send("PasteText",
             {{"pasteId", "P1"},
              {"sessionId", "S1"},
              {"text", "Diktierter Text"},
              {"routing", "currentForeground"},
              {"useAppleScript", true},
              {"restoreDelay", 5}},
             "paste");
        auto outcome = reply("paste");
        if (!outcome || (*outcome)["messageType"] != "PasteOutcome") {
            return (failure = outcome ? outcome->dump() : "no paste outcome: " + helper_.diagnostics()), false;
        }
        if ((*outcome)["payload"]["stage"] != "clipboard") return (failure = outcome->dump()), false;
        if (!PasteboardRecord::read(recordPath_).lazyAtEnd()) return (failure = "dictated text not lent"), false;
        return true;
    }

    void send(const std::string& type, json payload, const std::string& requestID) {
        helper_.send(instance_, type, std::move(payload), requestID);
    }
    std::optional<json> reply(const std::string& requestID) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto frame = helper_.nextFrame(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!frame) return std::nullopt;
            if (frame->value("requestId", "") == requestID) return frame;
        }
        return std::nullopt;
    }
    json control(const json& request) { return control_->call(request); }

    // The plain text on the pasteboard after its last change.
    std::optional<std::string> textAtEnd() const { return PasteboardRecord::read(recordPath_).textAtEnd(); }

    HelperProcess& helper() { return helper_; }
    const std::string& controlPath() const { return controlPath_; }

private:
    TemporaryFolder folder_;
    std::string controlPath_;
    std::string recordPath_;
    HelperProcess helper_;
    std::string instance_;
    std::unique_ptr<DesktopControlClient> control_;
};

struct WayToEnd {
    const char* name;
    std::function<void(PasteInFlight&, StandInOwner&)> end;
    int status;
    bool bySignal = false;
};

void PrintTo(const WayToEnd& way, std::ostream* out) { *out << way.name; }

class ExitProcessTest : public ::testing::TestWithParam<WayToEnd> {};

// Every way the helper ends gives the user their clipboard back first.
TEST_P(ExitProcessTest, GivesTheClipboardBackFirst) {
    const WayToEnd& way = GetParam();
    StandInOwner owner;
    ASSERT_GT(owner.pid(), 0);
    PasteInFlight paste(way.name, owner.pid());
    std::string failure;
    ASSERT_TRUE(paste.start(failure)) << failure;

    way.end(paste, owner);
    const auto status = paste.helper().waitExit(15s);
    ASSERT_TRUE(status) << "still running; " << paste.helper().diagnostics();
    EXPECT_EQ(*status, way.status) << paste.helper().diagnostics();
    EXPECT_EQ(paste.helper().diedOfSignal(), way.bySignal);
    EXPECT_EQ(paste.textAtEnd(), userText) << paste.helper().diagnostics();
    EXPECT_FALSE(std::filesystem::exists(paste.controlPath())) << "the control socket was left behind";
}

void signalHelper(PasteInFlight& paste, int signal) { ::kill(paste.helper().pid(), signal); }

// A row for a signal the helper dies of.
WayToEnd diesOf(const char* name, int signal) {
    return {name, [signal](PasteInFlight& p, StandInOwner&) { signalHelper(p, signal); }, 128 + signal, true};
}

INSTANTIATE_TEST_SUITE_P(
    EveryWay, ExitProcessTest,
    ::testing::Values(
        // The main process stops reading: the next message (the verification, a heartbeat)
        // cannot be written.
        WayToEnd{"outputClosed", [](PasteInFlight& p, StandInOwner&) { p.helper().closeOutput(); }, 70},
        // The same, with a key event failing on the tap's thread meanwhile.
        WayToEnd{"outputClosedKeyPressed",
                 [](PasteInFlight& p, StandInOwner&) {
                     p.helper().closeOutput();
                     for (int key : {59, 58, 49}) p.control({{"command", "pressKey"}, {"keyCode", key}});
                     for (int key : {49, 58, 59}) p.control({{"command", "releaseKey"}, {"keyCode", key}});
                 },
                 70},
        WayToEnd{"inputClosed", [](PasteInFlight& p, StandInOwner&) { p.helper().closeInput(); }, 0},
        WayToEnd{"shutdown", [](PasteInFlight& p, StandInOwner&) { p.send("Shutdown", json::object(), "bye"); }, 0},
        WayToEnd{"ownerGone", [](PasteInFlight&, StandInOwner& owner) { owner.end(); }, 0},
        WayToEnd{"tapStorm",
                 [](PasteInFlight& p, StandInOwner&) {
                     p.control({{"command", "disableTaps"}, {"times", 25}});
                 },
                 86},
        WayToEnd{"sigterm", [](PasteInFlight& p, StandInOwner&) { signalHelper(p, SIGTERM); }, 128 + SIGTERM, true},
        WayToEnd{"sigint", [](PasteInFlight& p, StandInOwner&) { signalHelper(p, SIGINT); }, 128 + SIGINT, true},
        WayToEnd{"sighup", [](PasteInFlight& p, StandInOwner&) { signalHelper(p, SIGHUP); }, 128 + SIGHUP, true},
        // Every other signal whose default action ends the process, those that dump core
        // among them; SIGUSR1 ends it too outside the test mode.
        diesOf("sigquit", SIGQUIT), diesOf("sigusr1", SIGUSR1), diesOf("sigusr2", SIGUSR2), diesOf("sigalrm", SIGALRM),
        diesOf("sigxcpu", SIGXCPU), diesOf("sigxfsz", SIGXFSZ), diesOf("sigvtalrm", SIGVTALRM),
        diesOf("sigprof", SIGPROF), diesOf("sigstkflt", SIGSTKFLT), diesOf("sigio", SIGIO), diesOf("sigpwr", SIGPWR),
        // The real-time range at both ends and in the middle.
        diesOf("sigrtmin", SIGRTMIN), diesOf("sigrtmid", SIGRTMIN + (SIGRTMAX - SIGRTMIN) / 2),
        diesOf("sigrtmax", SIGRTMAX)),
    [](const ::testing::TestParamInfo<WayToEnd>& info) { return std::string(info.param.name); });

// The test mode's SIGUSR1 may come as soon as the helper is started, here while its "hello"
// waits for room on a full pipe: it blocks the main thread as asked, and the helper lives on.
TEST(SignalProcessTest, TestModeBlockBeforeHelloIsHeldForTheMainThread) {
    HelperProcess helper(systemHelperProgram(), {.arguments = {"--typed", std::to_string(::getpid()), "x",
                                                               "--test-target-pid=" + std::to_string(::getpid())},
                                                 .fullOutput = true});
    ASSERT_TRUE(helper.blockedWriting()) << "the helper never came to its hello";
    ::kill(helper.pid(), SIGUSR1);
    helper.drainFiller();
    const auto instance = readHello(helper);
    ASSERT_FALSE(instance.empty()) << "no hello: " << helper.diagnostics();
    helper.send(instance, "Ping", {{"sequence", 1}}, "after");
    auto pong = helper.frameOfType("Ping", 10s);
    ASSERT_TRUE(pong) << "the helper did not survive the signal: " << helper.diagnostics();
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
    EXPECT_FALSE(helper.diedOfSignal());
    // Read to the end by now: standard error is a pipe of its own.
    EXPECT_NE(helper.diagnostics().find("TEST_HELPER_MAIN_BLOCK:started:"), std::string::npos);
    EXPECT_NE(helper.diagnostics().find("TEST_HELPER_MAIN_BLOCK:ended:"), std::string::npos);
}

// Signals whose default action is not to end the process (SIGPIPE the helper ignores) leave it
// running: the end is for those that would otherwise kill it.
TEST(SignalProcessTest, SignalsThatDoNotEndAProcessLeaveTheHelperRunning) {
    HelperProcess helper(systemHelperProgram(), {.arguments = {"--typed", std::to_string(::getpid()), "x"}});
    const auto instance = readHello(helper);
    ASSERT_FALSE(instance.empty()) << helper.diagnostics();
    int sequence = 0;
    for (int signal : {SIGPIPE, SIGCHLD, SIGWINCH, SIGURG, SIGCONT}) {
        ::kill(helper.pid(), signal);
        helper.send(instance, "Ping", {{"sequence", ++sequence}}, "after" + std::to_string(signal));
        ASSERT_TRUE(helper.frameOfType("Ping", 10s)) << "ended by signal " << signal << ": " << helper.diagnostics();
    }
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0) << helper.diagnostics();
    EXPECT_FALSE(helper.diedOfSignal());
}

}  // namespace
}  // namespace norvel2::test
