/*
 * Drives a desktop helper process through context queries against a scripted desktop, matching
 * each reply to its request by the request ID. Each scene first sets up a front application with a
 * text field and a window, then captures a target. Every later query carries that session and the
 * returned handle. Latencies and holds are set through helper.control so that work stays in
 * flight; this lets the tests observe how busy, cancelled, released and post-shutdown requests are
 * answered. Each test but the shutdown one ends by closing the helper's input and expecting exit
 * status 0.
 */
#include <gtest/gtest.h>

#include "DesktopHelperFixture.h"
#include "SanitizerBuild.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

// The exact fastContext expected whenever a query finds nothing or is refused, busy, cancelled or
// released; EXPECT_EQ compares whole objects, so any extra field fails.
const json unavailable = {{"status", "unavailable"}};

// An application in front with a focused field and a window whose text the screen shows.
struct TargetScene {
    DesktopHelper helper;
    // The launchApplication reply; its pid ties the text field and the window to this application.
    json app;
    // Empty when the capture gave no handle; tests assert it is non-empty before querying.
    std::string handle;

    // The field and window are added before the capture so the captured target already has them to
    // read.
    explicit TargetScene(const std::string& name, const json& contextCapture, const std::string& session = "S1")
        : helper(name) {
        app =
            helper.control({{"command", "launchApplication"}, {"name", "Notizen"}, {"bundleId", "com.example.notes"}});
        helper.control({{"command", "addTextField"}, {"pid", app["pid"]}, {"text", "Hallo Welt"}});
        helper.control({{"command", "showWindow"}, {"pid", app["pid"]}, {"number", 7}, {"lines", {"Erste Zeile"}}});
        handle = capture(session, contextCapture);
    }

    // The request ID is derived from the session, e.g. S1 sends capture-S1; a missing reply or a
    // payload without targetHandle yields an empty string instead of failing here.
    std::string capture(const std::string& session, const json& contextCapture) {
        const std::string id = "capture-" + session;
        helper.send("CaptureTarget", {{"sessionId", session}, {"contextCapture", contextCapture}}, id);
        auto captured = helper.reply(id);
        if (!captured || !(*captured)["payload"].contains("targetHandle")) return {};
        return (*captured)["payload"]["targetHandle"];
    }

    // extra is taken by value, and sessionId and targetHandle overwrite any keys of the same name
    // in it.
    void query(const std::string& type, const std::string& requestID, const std::string& session = "S1",
               json extra = json::object()) {
        extra["sessionId"] = session;
        extra["targetHandle"] = handle;
        helper.send(type, std::move(extra), requestID);
    }

    // Returns a {missing: id} marker rather than failing, so callers can still compare it or check
    // contains("missing").
    json fastContext(const std::string& requestID) {
        auto answer = helper.reply(requestID);
        if (!answer) return {{"missing", requestID}};
        return (*answer)["payload"]["fastContext"];
    }
};

// Screen text, screenshot, URL and input field are on; selected text and cursor position are off.
const json screenOptions = {{"enabled", true},   {"selectedText", false}, {"cursorPosition", false},
                            {"screenOCR", true}, {"screenshot", true},    {"url", true},
                            {"inputField", true}};

TEST(SystemHelperContextQueryProcessTest, ABusyKindAnswersAtOnceWithoutHoldingUpTheOthers) {
    TargetScene scene("busy", screenOptions);
    ASSERT_FALSE(scene.handle.empty());
    auto& helper = scene.helper;
    // A 250 ms recognition latency keeps t1's read running while t2 to t4 arrive.
    helper.control({{"command", "screen"}, {"recognitionLatencyMs", 250}});

    scene.query("CaptureScreenText", "t1");
    scene.query("CaptureScreenText", "t2", "S1");  // the same kind, busy
    scene.query("CaptureScreenshot", "t3");        // another kind, not affected
    scene.query("CaptureBrowserURL", "t4");        // not a browser: nothing found, but answered

    // t2 is answered unavailable at once because t1, of the same kind, is still running.
    EXPECT_EQ(scene.fastContext("t2"), unavailable);
    const auto screenshot = scene.fastContext("t3");
    // Under a sanitizer on a loaded machine the capture itself may overrun its own time limit;
    // elsewhere the other kind must come back with its picture.
    if (!sanitizerBuild || screenshot.value("status", "") == "available") {
        EXPECT_EQ(screenshot.value("status", ""), "available") << screenshot.dump().substr(0, 200);
        EXPECT_EQ(screenshot.value(json::json_pointer("/screenshot/mimeType"), ""), "image/jpeg");
    }
    EXPECT_EQ(scene.fastContext("t4"), unavailable);
    // On a loaded machine the slow read may overrun its own time limit; when it is there, it is the window's text.
    const auto first = scene.fastContext("t1");
    if (first["status"] == "available") {
        EXPECT_EQ(first["screenText"], "Erste Zeile");
    }
    // Whether or not t1 overran its limit, it must have been answered.
    EXPECT_FALSE(first.contains("missing"));
    const auto& order = helper.replyOrder();
    const auto position = [&](const std::string& id) {
        return std::find(order.begin(), order.end(), id) - order.begin();
    };
    // position returns order.size() for an ID never seen, so a missing t1 would not fail this
    // check on its own.
    EXPECT_LT(position("t2"), position("t1"));

    // Free again once the answer came.
    helper.control({{"command", "screen"}, {"recognitionLatencyMs", 0}});
    // With the latency at 0 and t1 done, the same kind runs again and returns exactly the window's
    // line.
    scene.query("CaptureScreenText", "t5");
    EXPECT_EQ(scene.fastContext("t5"), (json{{"status", "available"}, {"screenText", "Erste Zeile"}}));

    helper.control({{"command", "screen"}, {"recognitionLatencyMs", 250}});
    // Screen Recording revoked during the read: unavailable.
    scene.query("CaptureScreenText", "t6");
    // Permission is revoked after t6 started but while its 250 ms read is pending.
    helper.control({{"command", "screen"}, {"allowed", false}});
    EXPECT_EQ(scene.fastContext("t6"), unavailable);
    helper.control({{"command", "screen"}, {"allowed", true}});

    // Names: a second extraction while one runs is refused at once; the running one, cancelled,
    // still answers.
    helper.control({{"command", "nameTagger"}, {"names", {"Anna"}}, {"tokenLatencyMs", 40}});
    // The first text holds four names but the tagger knows only Anna; 40 ms per token keeps n1
    // running while n2 to n4 arrive.
    const json texts = {"Anna und Berta und Clara und Dora", "Emil"};
    helper.send("ExtractContextNames", {{"sessionId", "S1"}, {"texts", texts}}, "n1");
    // n2 is refused although it uses another session: only one extraction runs at a time.
    helper.send("ExtractContextNames", {{"sessionId", "S2"}, {"texts", texts}}, "n2");
    helper.send("CancelContextNames", {{"sessionId", "S1"}}, "n3");
    helper.send("CancelContextNames", {{"sessionId", "S9"}}, "n4");  // nothing running
    auto refused = helper.reply("n2");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["payload"], (json{{"sessionId", "S2"}, {"available", false}, {"names", json::array()}}));
    // Both cancels are acknowledged the same way, whether or not a run matched their session.
    for (const auto* id : {"n3", "n4"}) {
        auto ack = helper.reply(id);
        ASSERT_TRUE(ack) << id;
        EXPECT_EQ((*ack)["payload"], (json{{"command", "CancelContextNames"}}));
    }
    auto cancelled = helper.reply("n1");
    ASSERT_TRUE(cancelled);
    // The cancelled run still answers, with available false.
    EXPECT_EQ((*cancelled)["payload"]["available"], false);
    helper.control({{"command", "nameTagger"}, {"tokenLatencyMs", 0}});
    // Extraction is free again once the cancelled run has answered; n5 finds only Anna.
    helper.send("ExtractContextNames", {{"sessionId", "S1"}, {"texts", texts}}, "n5");
    auto found = helper.reply("n5");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["payload"], (json{{"sessionId", "S1"}, {"available", true}, {"names", {"Anna"}}}));

    helper.process().closeInput();
    EXPECT_EQ(helper.process().waitExit(), 0);
}

TEST(SystemHelperContextQueryProcessTest, ReleaseTargetCancelsAScreenshotWhoseAnswerStillComes) {
    TargetScene scene("release", screenOptions);
    ASSERT_FALSE(scene.handle.empty());
    auto& helper = scene.helper;
    // Held screen work cannot finish, so x1 and x2 are both pending when the target is released.
    helper.control({{"command", "screen"}, {"hold", true}});
    scene.query("CaptureScreenshot", "x1");
    scene.query("CaptureScreenText", "x2");
    // The release is acknowledged, and the pending x1 and x2 then come back unavailable although
    // their work never completed.
    helper.send("ReleaseTarget", {{"sessionId", "S1"}}, "r1");
    auto ack = helper.reply("r1");
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["messageType"], "Ack");
    EXPECT_EQ(scene.fastContext("x1"), unavailable);
    EXPECT_EQ(scene.fastContext("x2"), unavailable);
    helper.control({{"command", "screen"}, {"hold", false}, {"release", true}});

    // The handle is gone with the session.
    scene.query("CaptureScreenshot", "x3");
    EXPECT_EQ(scene.fastContext("x3"), unavailable);

    helper.process().closeInput();
    EXPECT_EQ(helper.process().waitExit(), 0);
}

TEST(SystemHelperContextQueryProcessTest, NothingIsAnsweredAfterShutdown) {
    TargetScene scene("shutdown", screenOptions);
    ASSERT_FALSE(scene.handle.empty());
    auto& helper = scene.helper;
    helper.control({{"command", "screen"}, {"hold", true}});
    // y1 stays in flight when Shutdown arrives.
    scene.query("CaptureScreenText", "y1");
    helper.send("Shutdown", json::object(), "z1");
    auto ack = helper.reply("z1");
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["messageType"], "Ack");
    EXPECT_EQ(helper.process().waitExit(), 0);
    // After the exit, no reply for y1 arrives within 200 ms.
    EXPECT_FALSE(helper.reply("y1", std::chrono::milliseconds(200)));
}

TEST(SystemHelperContextQueryProcessTest, PageTextOnlyWhileTheBrowserStaysInFront) {
    DesktopHelper helper("front");
    auto browser = helper.control({{"command", "openBrowser"},
                                   {"bundleId", "com.google.Chrome"},
                                   {"name", "Google Chrome"},
                                   {"url", "https://example.org/"},
                                   {"text", "Seitentext"}});
    ASSERT_EQ(browser["ok"], true);
    // Automation is allowed and browser access set before the capture; a1 must be answered before
    // going on.
    helper.control({{"command", "automationPrompt"}, {"bundleId", "com.google.Chrome"}, {"allow", true}});
    helper.send("SetBrowserAccess", {{"browserId", "com.google.Chrome"}, {"value", true}}, "a1");
    ASSERT_TRUE(helper.reply("a1"));

    helper.send("CaptureTarget", {{"sessionId", "S1"}, {"contextCapture", screenOptions}}, "c1");
    auto captured = helper.reply("c1");
    ASSERT_TRUE(captured);
    const std::string handle = (*captured)["payload"]["targetHandle"];
    EXPECT_EQ((*captured)["payload"]["app"]["bundleId"], "com.google.Chrome");
    // Shared by b1 and b3; consent names the browser that is in front.
    const json query = {{"sessionId", "S1"}, {"targetHandle", handle}, {"browserConsent", {"com.google.Chrome"}}};

    // The URL query carries no browserConsent and is still answered.
    helper.send("CaptureBrowserURL", {{"sessionId", "S1"}, {"targetHandle", handle}}, "u1");
    auto url = helper.reply("u1");
    ASSERT_TRUE(url);
    EXPECT_EQ((*url)["payload"]["fastContext"],
              (json{{"status", "available"}, {"browserURL", "https://example.org/"}}));

    helper.send("CaptureBrowserContent", query, "b1");
    auto page = helper.reply("b1");
    ASSERT_TRUE(page);
    // The page text comes back under inputFieldText.
    EXPECT_EQ((*page)["payload"]["fastContext"], (json{{"status", "available"}, {"inputFieldText", "Seitentext"}}));

    // Without consent for this browser nothing is read.
    helper.send("CaptureBrowserContent",
                {{"sessionId", "S1"}, {"targetHandle", handle}, {"browserConsent", {"com.apple.Safari"}}}, "b2");
    auto withoutConsent = helper.reply("b2");
    ASSERT_TRUE(withoutConsent);
    EXPECT_EQ((*withoutConsent)["payload"]["fastContext"], unavailable);

    // Another application comes to the front while the page script runs.
    helper.control({{"command", "automationLatency"}, {"bundleId", "com.google.Chrome"}, {"ms", 400}});
    helper.send("CaptureBrowserContent", query, "b3");
    helper.control({{"command", "launchApplication"}, {"name", "Notizen"}});
    auto left = helper.reply("b3");
    ASSERT_TRUE(left);
    EXPECT_EQ((*left)["payload"]["fastContext"], unavailable);

    helper.process().closeInput();
    EXPECT_EQ(helper.process().waitExit(), 0);
}

// Another application's metadata must not break a reply: the helper stays up.
TEST(SystemHelperContextQueryProcessTest, ForeignApplicationMetadataNeverBreaksTargetCaptured) {
    DesktopHelper helper("metadata");
    const std::string longBundle = "com.example." + std::string(300, 'b');
    const std::string longName(300, 'N');
    struct Case {
        std::string name;
        std::optional<std::string> bundle;
        json app;
    };
    // An empty name becomes Anwendung, an over-long bundle ID is left out, and a 300-character
    // name is cut to 256.
    const std::vector<Case> cases = {
        {"", longBundle, {{"name", "Anwendung"}}},
        {"", std::nullopt, {{"name", "Anwendung"}}},
        {longName, "com.example.ok", {{"name", std::string(256, 'N')}, {"bundleId", "com.example.ok"}}},
    };
    int index = 0;
    for (const auto& c : cases) {
        json launch = {{"command", "launchApplication"}, {"name", c.name}};
        if (c.bundle) launch["bundleId"] = *c.bundle;
        auto app = helper.control(launch);
        ASSERT_EQ(app["ok"], true) << app.dump();
        helper.control({{"command", "addTextField"}, {"pid", app["pid"]}, {"text", "x"}});
        // Each case gets its own session and request ID: c1 with S1, c2 with S2, c3 with S3.
        const std::string id = "c" + std::to_string(++index);
        helper.send("CaptureTarget",
                    {{"sessionId", "S" + std::to_string(index)},
                     {"contextCapture",
                      {{"enabled", true}, {"selectedText", false}, {"cursorPosition", false}, {"application", true}}}},
                    id);
        auto captured = helper.reply(id);
        ASSERT_TRUE(captured) << id << " " << helper.process().diagnostics();
        EXPECT_EQ((*captured)["payload"]["app"], c.app) << id;
        // size() counts bytes, so applicationName is also held to 256 bytes here.
        EXPECT_LE((*captured)["payload"]["fastContext"]["applicationName"].get<std::string>().size(), 256u);
    }
    // A Ping answered after all the cases shows that the helper is still running.
    helper.send("Ping", {{"sequence", 1}}, "p1");
    ASSERT_TRUE(helper.reply("p1"));
    helper.process().closeInput();
    EXPECT_EQ(helper.process().waitExit(), 0);
}

}  // namespace
}  // namespace norvel2::test
