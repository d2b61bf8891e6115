#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "HelperProcess.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "SystemHelperTestSupport.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

struct DrivenHelper {
    explicit DrivenHelper(const std::string& name, std::vector<std::string> extra = {})
        : path(desktopControlPath(name)), helper(systemHelperProgram(), options(path, std::move(extra))) {
        id = readHello(helper);
    }
    static HelperProcess::Options options(const std::string& path, std::vector<std::string> extra) {
        std::vector<std::string> arguments = {"--typed", std::to_string(::getpid()), "x"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return {.arguments = arguments, .environment = {std::string(testDesktopControlVariable) + "=" + path}};
    }
    std::optional<json> replyTo(const std::string& requestID, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto frame = helper.nextFrame(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!frame) return std::nullopt;
            if (frame->value("requestId", "") == requestID) return frame;
        }
        return std::nullopt;
    }

    std::string path;
    HelperProcess helper;
    std::string id;
};

TEST(SystemHelperDesktopProcessTest, TapStormEndsWith86) {
    DrivenHelper driven("storm");
    ASSERT_FALSE(driven.id.empty());
    DesktopControlClient control(driven.path);
    // The system keeps disabling the tap faster than it can be useful; the tap re-enables it
    // each time until it gives up.
    std::optional<int> status;
    for (int i = 0; i < 60 && !status; ++i) {
        control.call({{"command", "disableTaps"}});
        status = driven.helper.waitExit(30ms);
    }
    if (!status) status = driven.helper.waitExit();
    EXPECT_EQ(status, 86);
    EXPECT_TRUE(driven.helper.waitForDiagnostic("tap_storm")) << driven.helper.diagnostics();
}

TEST(SystemHelperDesktopProcessTest, PermissionRequestsAnswerAtOnceUnlessTheMicrophoneIsUndecided) {
    DrivenHelper driven("permissions");
    ASSERT_FALSE(driven.id.empty());
    DesktopControlClient control(driven.path);
    auto& helper = driven.helper;

    // Accessibility and Screen Recording prompts are not waited for.
    helper.send(driven.id, "RequestPermissions", {{"permissions", {"accessibility", "screenCapture"}}}, "a");
    auto first = driven.replyTo("a");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["messageType"], "Permissions");

    // A decided microphone answers at once.
    helper.send(driven.id, "RequestPermissions", {{"permissions", {"microphone"}}}, "b");
    auto decided = driven.replyTo("b");
    ASSERT_TRUE(decided);
    EXPECT_EQ((*decided)["payload"]["microphone"], "granted");

    // An undecided one answers only once the user has chosen.
    ASSERT_EQ(control.call({{"command", "setMicrophoneAuthorization"}, {"status", "notDetermined"}})["ok"], true);
    helper.send(driven.id, "RequestPermissions", {{"permissions", {"microphone"}}}, "c");
    EXPECT_FALSE(driven.replyTo("c", 500ms)) << "answered before the user chose";
    EXPECT_EQ(control.call({{"command", "answerMicrophoneRequest"}, {"granted", false}})["answered"], true);
    auto answered = driven.replyTo("c");
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["payload"]["microphone"], "denied");

    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

// With the main thread blocked in test mode, the reader thread still refuses a second paste at
// once; the admitted one is handled when the main thread is free again.
TEST(SystemHelperDesktopProcessTest, PasteBusyIsAnsweredWhileTheMainThreadIsBlocked) {
    DrivenHelper driven("busy", {"--test-target-pid=" + std::to_string(::getpid())});
    ASSERT_FALSE(driven.id.empty());
    auto& helper = driven.helper;
    helper.send(driven.id, "Ping", {{"sequence", 1}}, "ping");
    ASSERT_TRUE(driven.replyTo("ping"));

    ::kill(helper.pid(), SIGUSR1);
    const auto signalled = std::chrono::steady_clock::now();
    while (helper.diagnostics().find("TEST_HELPER_MAIN_BLOCK:started:") == std::string::npos &&
           std::chrono::steady_clock::now() - signalled < 5s) {
        helper.nextFrame(20ms);
    }
    const json paste = {{"sessionId", "S"}, {"text", "Hallo"}, {"routing", "currentForeground"}};
    json first = paste;
    first["pasteId"] = "P1";
    json second = paste;
    second["pasteId"] = "P2";
    helper.send(driven.id, "PasteText", first, "p1");
    helper.send(driven.id, "PasteText", second, "p2");
    auto busy = driven.replyTo("p2", 2s);
    ASSERT_TRUE(busy) << "not answered while the main thread was blocked";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
    EXPECT_EQ((*busy)["payload"], (json{{"code", "PASTE_BUSY"}, {"message", "Einfügen ist bereits aktiv."}}));

    auto admitted = driven.replyTo("p1", 10s);
    ASSERT_TRUE(admitted);
    EXPECT_EQ((*admitted)["payload"]["pasteId"], "P1") << admitted->dump();
    // Lines go out on a thread of their own, apart from the frames: the line may follow the reply.
    helper.diagnosticStartingWith("TEST_HELPER_MAIN_BLOCK:ended:", 5s);
    EXPECT_NE(helper.diagnostics().find("TEST_HELPER_MAIN_BLOCK:ended:"), std::string::npos);
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

}  // namespace
}  // namespace norvel2::test
