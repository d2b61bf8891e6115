#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "HelperProcess.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "SystemHelperTestSupport.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

TEST(TestDesktopControlProcessTest, DrivesTheHelpersDesktopFromOutside) {
    const auto path = desktopControlPath("drive");
    HelperProcess helper(systemHelperProgram(),
                         {.arguments = {"--typed", std::to_string(::getpid()), "x"},
                          .environment = {std::string(testDesktopControlVariable) + "=" + path}});
    ASSERT_FALSE(readHello(helper).empty()) << helper.diagnostics();
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
    DesktopControlClient control(path);
    auto launched =
        control.call({{"command", "launchApplication"}, {"name", "Notizen"}, {"bundleId", "com.example.notes"}});
    ASSERT_EQ(launched["ok"], true) << launched.dump();
    auto field = control.call({{"command", "addTextField"}, {"pid", launched["pid"]}, {"text", "Hallo"}});
    ASSERT_EQ(field["ok"], true) << field.dump();
    EXPECT_EQ(control.call({{"command", "typeKey"}, {"keyCode", 49}})["delivered"], true);  // space
    EXPECT_EQ(control.call({{"command", "typeKey"}, {"keyCode", 0}})["delivered"], true);   // "a"
    auto text = control.call({{"command", "fieldText"}, {"field", field["field"]}});
    EXPECT_EQ(text["text"], "Hallo a") << text.dump();
    EXPECT_EQ(control.call({{"command", "log"}})["ok"], true);
    auto unknown = control.call({{"command", "format the disk"}});
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_EQ(control.call({{"command", "fieldText"}, {"field", 99}})["ok"], false);
    EXPECT_EQ(control.call(json::array())["ok"], false);

    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

std::optional<json> replyTo(HelperProcess& helper, const std::string& requestID) {
    for (;;) {
        auto frame = helper.nextFrame();
        if (!frame || (*frame)["requestId"] == requestID) return frame;
    }
}

TEST(SystemHelperContextProcessTest, CaptureTargetRegistersTheFrontApplication) {
    const auto path = desktopControlPath("capture");
    HelperProcess helper(systemHelperProgram(),
                         {.arguments = {"--typed", std::to_string(::getpid()), "x"},
                          .environment = {std::string(testDesktopControlVariable) + "=" + path}});
    const auto id = readHello(helper);
    ASSERT_FALSE(id.empty());
    DesktopControlClient control(path);
    auto app = control.call({{"command", "launchApplication"}, {"name", "Notizen"}, {"bundleId", "com.example.notes"}});
    ASSERT_EQ(control.call({{"command", "addTextField"}, {"pid", app["pid"]}, {"text", "Hallo"}})["ok"], true);

    // Without context options nothing but the target is captured.
    helper.send(id, "CaptureTarget", {{"sessionId", "S1"}}, "c1");
    auto captured = replyTo(helper, "c1");
    ASSERT_TRUE(captured);
    ASSERT_EQ((*captured)["messageType"], "TargetCaptured");
    const auto& payload = (*captured)["payload"];
    EXPECT_EQ(payload["sessionId"], "S1");
    EXPECT_EQ(payload["app"], (json{{"name", "Notizen"}, {"bundleId", "com.example.notes"}}));
    ASSERT_TRUE(payload.contains("targetHandle"));
    EXPECT_TRUE(payload["fastContext"].contains("status"));

    helper.send(id, "CaptureTarget",
                {{"sessionId", "S2"},
                 {"contextCapture", {{"enabled", true}, {"selectedText", false}, {"cursorPosition", true}}}},
                "c2");
    auto withContext = replyTo(helper, "c2");
    ASSERT_TRUE(withContext);
    EXPECT_EQ((*withContext)["payload"]["fastContext"]["status"], "available") << withContext->dump();
    EXPECT_EQ((*withContext)["payload"]["fastContext"]["beforeCursor"], "Hallo") << withContext->dump();

    const std::string handle = payload["targetHandle"];
    helper.send(id, "ReadCorrectionField", {{"sessionId", "S1"}, {"targetHandle", handle}}, "f1");
    auto field = replyTo(helper, "f1");
    ASSERT_TRUE(field);
    EXPECT_EQ((*field)["messageType"], "CorrectionFieldRead");
    EXPECT_EQ((*field)["payload"]["targetHandle"], handle);

    // A handle of another session is not this session's target.
    helper.send(id, "ReadCorrectionField", {{"sessionId", "S2"}, {"targetHandle", handle}}, "f2");
    auto foreign = replyTo(helper, "f2");
    ASSERT_TRUE(foreign);
    EXPECT_EQ((*foreign)["payload"]["field"]["status"], "unavailable") << foreign->dump();

    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

TEST(TestDesktopControlProcessTest, AnExistingPathIsNeverTakenOver) {
    const auto path = desktopControlPath("taken");
    { std::ofstream(path) << "someone else's file"; }
    HelperProcess helper(systemHelperProgram(),
                         {.arguments = {"--typed", std::to_string(::getpid()), "x"},
                          .environment = {std::string(testDesktopControlVariable) + "=" + path}});
    EXPECT_EQ(helper.waitExit(), 64);
    EXPECT_EQ(helper.rawOutput(), "");
    std::ifstream kept(path);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "someone else's file");
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace norvel2::test
