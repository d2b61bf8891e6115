// The system helper once it has said "hello", while the machine gives it no new thread: every
// request whose work needs one is answered at once, exactly once, as work that cannot be done is
// answered, leaving nothing stuck; the same requests are served once threads can be had again;
// and a helper that holds the user's clipboard still gives it back at SIGTERM.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DesktopHelperFixture.h"
#include "Norvel2Helper/TestDesktopSetup.h"
#include "PasteboardRecord.h"
#include "SanitizerBuild.h"
#include "ThreadCap.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

const json noContext = {{"status", "unavailable"}};
const json noVolume = {{"code", "OUTPUT_VOLUME_UNAVAILABLE"},
                       {"message", "Systemlautstärke konnte nicht geändert werden."}};
const json screenTextOptions = {
    {"enabled", true}, {"selectedText", false}, {"cursorPosition", false}, {"screenOCR", true}};
const json nameTexts = {"Anna und Berta", "Emil"};
constexpr const char* userNote = "Notiz vor dem Engpass";

// The three requests whose work runs on a thread of its own, sent under one suffix.
void sendThreadedRequests(DesktopHelper& helper, const std::string& handle, const std::string& suffix) {
    helper.send("ExtractContextNames", {{"sessionId", "S1"}, {"texts", nameTexts}}, "names" + suffix);
    helper.send("CaptureScreenText", {{"sessionId", "S1"}, {"targetHandle", handle}}, "screen" + suffix);
    helper.send("GetOutputVolume", json::object(), "volume" + suffix);
}

json payloadOf(DesktopHelper& helper, const std::string& requestID) {
    auto answer = helper.reply(requestID);
    if (!answer) return {{"missing", requestID}};
    return (*answer)["payload"];
}

TEST(SystemHelperThreadRefusalProcessTest, AnswersOnceWithoutAThreadServesAgainAfterAndGivesTheTextBack) {
    if (const auto reason = ThreadCap::unavailable()) GTEST_SKIP() << *reason;
    if (sanitizerBuild) {
        GTEST_SKIP() << "a sanitizer's own threads and its exit checks need tasks the cap refuses";
    }
    const std::string record = pasteboardRecordPath("thread-refusal");
    DesktopHelper helper("thread-refusal", {.environment = {std::string(testPasteboardRecordVariable) + "=" + record}});
    const json app =
        helper.control({{"command", "launchApplication"}, {"name", "Notizen"}, {"bundleId", "com.example.notes"}});
    helper.control({{"command", "addTextField"}, {"pid", app["pid"]}, {"text", "Hallo Welt"}});
    helper.control({{"command", "showWindow"}, {"pid", app["pid"]}, {"number", 7}, {"lines", {"Erste Zeile"}}});
    helper.control({{"command", "nameTagger"}, {"names", {"Anna"}}, {"tokenLatencyMs", 0}});
    helper.send("CaptureTarget", {{"sessionId", "S1"}, {"contextCapture", screenTextOptions}}, "target");
    const auto captured = helper.reply("target");
    ASSERT_TRUE(captured && (*captured)["payload"].contains("targetHandle"));
    const std::string handle = (*captured)["payload"]["targetHandle"];

    ThreadCap cap(helper.process().pid());
    ASSERT_TRUE(cap.ok());
    ASSERT_TRUE(cap.refuse());
    sendThreadedRequests(helper, handle, "-refused");
    EXPECT_EQ(payloadOf(helper, "names-refused"),
              (json{{"sessionId", "S1"}, {"available", false}, {"names", json::array()}}));
    EXPECT_EQ(payloadOf(helper, "screen-refused"), (json{{"sessionId", "S1"}, {"fastContext", noContext}}));
    const auto volume = helper.reply("volume-refused");
    ASSERT_TRUE(volume);
    EXPECT_EQ((*volume)["messageType"], "Error");
    EXPECT_EQ((*volume)["payload"], noVolume);

    // Nothing of the refused work stayed: served as before.
    ASSERT_TRUE(cap.allow());
    sendThreadedRequests(helper, handle, "-served");
    EXPECT_EQ(payloadOf(helper, "names-served"), (json{{"sessionId", "S1"}, {"available", true}, {"names", {"Anna"}}}));
    EXPECT_EQ(payloadOf(helper, "screen-served"),
              (json{{"sessionId", "S1"}, {"fastContext", {{"status", "available"}, {"screenText", "Erste Zeile"}}}}));
    EXPECT_EQ(payloadOf(helper, "volume-served"),
              (json{{"deviceId", "mac-default-output"}, {"volume", 50}, {"muted", false}}));

    // The user's text lent to a paste into a field that ignores accessibility writes, in an
    // application that never reads the pasteboard; then no thread again, and SIGTERM.
    const json field = helper.control(
        {{"command", "addFields"}, {"pid", app["pid"]}, {"fields", {{{"text", "Hallo "}, {"ignoresWrites", true}}}}});
    ASSERT_TRUE(field.contains("fields")) << field.dump();
    ASSERT_TRUE(helper.control({{"command", "pasteboardWrite"}, {"text", userNote}}).value("ok", false));
    helper.control({{"command", "pasteReadDelay"}, {"pid", app["pid"]}});
    helper.send("CaptureTarget", {{"sessionId", "S2"}}, "paste-target");
    const auto pasteTarget = helper.reply("paste-target");
    ASSERT_TRUE(pasteTarget && (*pasteTarget)["payload"].contains("targetHandle"));
    helper.send("PasteText",
                {{"pasteId", "P"},
                 {"sessionId", "S2"},
                 {"text", "Diktiert im Engpass"},
                 {"routing", "recordingTarget"},
                 {"targetHandle", (*pasteTarget)["payload"]["targetHandle"]},
                 {"restoreDelay", 5}},
                "paste");
    const auto pasted = helper.reply("paste");
    ASSERT_TRUE(pasted);
    ASSERT_EQ((*pasted)["payload"].value("stage", ""), "clipboard") << pasted->dump();
    ASSERT_TRUE(PasteboardRecord::read(record).lazyAtEnd());

    ASSERT_TRUE(cap.refuse());
    helper.send("Ping", {{"sequence", 1}}, "ping");
    ASSERT_TRUE(helper.reply("ping"));
    // Each request was answered exactly once: no refused work came back late.
    for (const std::string id :
         {"names-refused", "screen-refused", "volume-refused", "names-served", "screen-served", "volume-served"}) {
        const auto& order = helper.replyOrder();
        EXPECT_EQ(std::count(order.begin(), order.end(), id), 1) << id;
    }
    ::kill(helper.process().pid(), SIGTERM);
    const auto status = helper.process().waitExit(std::chrono::seconds(10));
    ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
    EXPECT_TRUE(helper.process().diedOfSignal()) << helper.process().diagnostics();
    EXPECT_EQ(*status, 128 + SIGTERM) << helper.process().diagnostics();
    const auto atEnd = PasteboardRecord::read(record);
    EXPECT_FALSE(atEnd.lazyAtEnd());
    EXPECT_EQ(atEnd.textAtEnd(), userNote) << helper.process().diagnostics();
}

}  // namespace
}  // namespace norvel2::test
