/*
 * Drives a helper process, started by DesktopHelper on a named simulated desktop, through its
 * volume and browser-access requests. Each test sends frames, waits for the reply carrying the
 * same request ID, and inspects or changes the simulated desktop through control commands. Every
 * volume failure answers with one identical error payload, so the tests tell the cases apart by
 * their side effects: the count of scripts run, the volume the desktop holds, the order of replies
 * and the diagnostics. Each test ends by closing the helper's input and expecting exit status 0.
 */
#include <poll.h>

#include <gtest/gtest.h>

#include "DesktopHelperFixture.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

// The payload of an OutputVolume reply for the default output device; the volume is an integer
// here, so a request of 30.4 is expected back as 30.
json volumeReply(int volume, bool muted) {
    return {{"deviceId", "mac-default-output"}, {"volume", volume}, {"muted", muted}};
}

// One payload for every volume failure: a foreign device, a failing script and a stuck script all
// answer exactly this, the German message matched as it stands.
const json volumeUnavailable = {{"code", "OUTPUT_VOLUME_UNAVAILABLE"},
                                {"message", "Systemlautstärke konnte nicht geändert werden."}};

TEST(SystemHelperVolumeProcessTest, ReadsAndSetsTheDesktopsVolumeAndAnswersWhatTheSystemReports) {
    DesktopHelper helper("volume");
    helper.send("GetOutputVolume", json::object(), "g1");
    auto read = helper.reply("g1");
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["messageType"], "OutputVolume");
    EXPECT_EQ((*read)["payload"], volumeReply(50, false));

    // The fractional 30.4 must come back as 30 both in the reply and on the desktop, and the mute
    // is applied in the same request.
    helper.send("SetOutputVolume", {{"deviceId", "mac-default-output"}, {"volume", 30.4}, {"muted", true}}, "s1");
    auto set = helper.reply("s1");
    ASSERT_TRUE(set);
    EXPECT_EQ((*set)["payload"], volumeReply(30, true)) << set->dump();
    auto desktop = helper.control({{"command", "outputVolume"}});
    EXPECT_EQ(desktop["volume"], 30);
    EXPECT_EQ(desktop["muted"], true);

    // Another device and a failing script are errors with the same message; nothing changes.
    const auto scriptsBefore = desktop["scriptsRun"].get<int>();
    helper.send("SetOutputVolume", {{"deviceId", "other-output"}, {"volume", 10}, {"muted", false}}, "s2");
    auto refused = helper.reply("s2");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["messageType"], "Error");
    EXPECT_EQ((*refused)["payload"], volumeUnavailable);
    // An unchanged scriptsRun count shows the foreign device was refused before any script ran.
    EXPECT_EQ(helper.control({{"command", "outputVolume"}})["scriptsRun"], scriptsBefore);
    // From here the desktop's script fails, so even a plain read answers with the unavailable
    // error.
    helper.control({{"command", "outputVolume"}, {"failing", true}});
    helper.send("GetOutputVolume", json::object(), "g2");
    auto failed = helper.reply("g2");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["payload"], volumeUnavailable);

    helper.process().closeInput();
    EXPECT_EQ(helper.process().waitExit(), 0);
}

TEST(SystemHelperVolumeProcessTest, WaitsBehindAStuckScriptWhilePingIsAnsweredAndReplaysTheRefusedWrite) {
    DesktopHelper helper("stuck");
    // Longer than the scripts' two-second limit: the first script is stuck until it ends.
    helper.control({{"command", "outputVolume"}, {"latencyMs", 2600}});
    helper.send("GetOutputVolume", json::object(), "g1");
    helper.send("SetOutputVolume", {{"deviceId", "mac-default-output"}, {"volume", 70}, {"muted", false}}, "s1");
    helper.send("Ping", {{"sequence", 7}}, "p1");

    // The main thread answers at once while the volume queue waits for the script.
    auto ping = helper.reply("p1", std::chrono::milliseconds(1500));
    ASSERT_TRUE(ping);
    EXPECT_EQ((*ping)["payload"]["sequence"], 7);
    // The 1500 ms wait is shorter than the script's 2600 ms latency, so the ping cannot have
    // waited behind it; replyOrder confirms it left first.
    EXPECT_EQ(helper.replyOrder().front(), "p1");

    auto timedOut = helper.reply("g1");
    ASSERT_TRUE(timedOut);
    EXPECT_EQ((*timedOut)["payload"], volumeUnavailable);
    // The write behind it finds the script still running: refused and kept.
    auto refused = helper.reply("s1");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["payload"], volumeUnavailable);
    // The volume replies keep the order of their requests, with the ping ahead of both.
    EXPECT_EQ(helper.replyOrder(), (std::vector<std::string>{"p1", "g1", "s1"}));

    // Once the stuck script has ended, the retry chain replays the kept write by itself.
    helper.control({{"command", "outputVolume"}, {"latencyMs", 0}});
    // Polls the desktop every 50 ms for up to 8 s, since the replay needs no further request from
    // the test and so there is nothing to wait on but the desktop's own state.
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (helper.control({{"command", "outputVolume"}})["volume"] != 70 &&
           std::chrono::steady_clock::now() < deadline) {
        ::poll(nullptr, 0, 50);
    }
    EXPECT_EQ(helper.control({{"command", "outputVolume"}})["volume"], 70);
    helper.send("GetOutputVolume", json::object(), "g2");
    auto after = helper.reply("g2");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["payload"], volumeReply(70, false));

    helper.process().closeInput();
    EXPECT_EQ(helper.process().waitExit(), 0);
    // The stuck script must be reported in the diagnostics together with its age.
    EXPECT_NE(helper.process().diagnostics().find("OUTPUT_VOLUME_SCRIPT_STUCK:ageMs="), std::string::npos)
        << helper.process().diagnostics();
}

TEST(SystemHelperBrowserAccessProcessTest, ListsSwitchesAndRefusesBrowserAccess) {
    DesktopHelper helper("browsers");
    helper.send("GetBrowserAccess", json::object(), "a1");
    auto none = helper.reply("a1");
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)["messageType"], "BrowserAccess");
    // With no browser open the answer is an empty list, not an error.
    EXPECT_EQ((*none)["payload"]["browsers"], json::array());

    ASSERT_EQ(helper.control({{"command", "openBrowser"},
                              {"bundleId", "com.google.Chrome"},
                              {"name", "Google Chrome"},
                              {"url", "https://example.org/"}})["ok"],
              true);
    // Allowing the automation prompt lets the switch succeed; the reply is the refreshed list,
    // holding only the browser just opened.
    helper.control({{"command", "automationPrompt"}, {"bundleId", "com.google.Chrome"}, {"allow", true}});
    helper.send("SetBrowserAccess", {{"browserId", "com.google.Chrome"}, {"value", true}}, "a2");
    auto switched = helper.reply("a2");
    ASSERT_TRUE(switched);
    ASSERT_EQ((*switched)["messageType"], "BrowserAccess") << switched->dump();
    const auto& rows = (*switched)["payload"]["browsers"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["browserId"], "com.google.Chrome");
    EXPECT_EQ(rows[0]["name"], "Google Chrome");

    // Another platform's browser cannot be switched here: an error without a list.
    helper.send("SetBrowserAccess", {{"browserId", "chrome.exe"}, {"value", true}}, "a3");
    auto failed = helper.reply("a3");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["messageType"], "Error");
    EXPECT_EQ((*failed)["payload"],
              (json{{"code", "BROWSER_ACCESS_FAILED"}, {"message", "Browser-Freigabe konnte nicht geändert werden."}}));

    helper.process().closeInput();
    EXPECT_EQ(helper.process().waitExit(), 0);
}

}  // namespace
}  // namespace norvel2::test
