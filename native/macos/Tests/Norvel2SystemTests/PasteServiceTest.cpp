/*
 * Drives PasteService end to end on a PasteTestDesktop whose editor field starts as "Hallo ". Each
 * test checks the stage and content of a paste's single report, the field text, the clipboard
 * give-back and the later verification report. Time passes only through the driver, so delays such
 * as the 150 ms return of the previous application or the verification at about one second are
 * stepped exactly. Reservation and release are covered too: a second paste is refused while one is
 * held, the table takes 64 entries, ids are not reused, and sessions keep their operations.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PasteTestDesktop.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using test::Emitted;
using test::PasteTestDesktop;

// Exactly one report for the paste; it is returned.
Emitted onlyReport(const PasteTestDesktop& d, const std::string& pasteID) {
    // EXPECT rather than ASSERT so the test goes on; with no report an empty Emitted comes back,
    // and with several the first one does.
    const auto reports = d.reports(pasteID);
    EXPECT_EQ(reports.size(), 1u) << "reports for " << pasteID;
    return reports.empty() ? Emitted{} : reports.front();
}

class PasteServiceTest : public ::testing::Test {
protected:
    PasteTestDesktop d;
};

TEST_F(PasteServiceTest, AFieldThatAcceptsTheDirectWriteIsPastedWithoutTheClipboard) {
    d.copyUserText("Meins");
    const auto count = d.pasteboard->changeCount();
    ASSERT_TRUE(d.paste(d.request("p1", "Welt", d.capture())));
    const auto report = onlyReport(d, "p1");
    EXPECT_EQ(report.type, "PasteOutcome");
    EXPECT_EQ(report.payload["stage"], "direct");
    EXPECT_EQ(report.payload["success"], true);
    EXPECT_EQ(report.requestID, "req-p1");
    EXPECT_EQ(d.accessibility->text(d.editor.field), "Hallo Welt");
    // An unchanged change count shows the direct write never touched the pasteboard.
    EXPECT_EQ(d.pasteboard->changeCount(), count);
    ASSERT_EQ(d.pasteAXLines().size(), 1u);
    EXPECT_EQ(d.pasteAXLines()[0],
              "PASTE_AX pid=" + std::to_string(d.editor.pid) + " result=0 held=true unchanged=false");
    // 1100 ms passes the verification point, which confirms the text; the verification carries no
    // request id.
    d.driver.advance(1100ms);
    const auto verification = d.verifications("p1");
    ASSERT_EQ(verification.size(), 1u);
    EXPECT_EQ(verification[0].payload, (nlohmann::json{{"pasteId", "p1"}, {"result", "confirmed"}}));
    EXPECT_FALSE(verification[0].requestID);
}

TEST_F(PasteServiceTest, AFieldThatIgnoresTheWriteGetsTheClipboardAndOnePasteAXLine) {
    d.copyUserText("Meins");
    // The field ignores the direct write, so the text arrives through the clipboard stage instead.
    d.accessibility->setIgnoresWrites(d.editor.field, true);
    ASSERT_TRUE(d.paste(d.request("p1", "Welt", d.capture())));
    const auto report = onlyReport(d, "p1");
    EXPECT_EQ(report.type, "PasteOutcome");
    EXPECT_EQ(report.payload["stage"], "clipboard");
    EXPECT_EQ(report.payload["success"], true);
    EXPECT_EQ(d.accessibility->text(d.editor.field), "Hallo Welt");
    ASSERT_EQ(d.pasteAXLines().size(), 1u);
    EXPECT_NE(d.pasteAXLines()[0].find("held=false unchanged=true"), std::string::npos);
    // The first 600 ms gives the user's "Meins" back; the next 600 ms takes the total past the
    // verification point.
    d.driver.advance(600ms);
    EXPECT_EQ(d.clipboardText(), "Meins");
    d.driver.advance(600ms);
    ASSERT_EQ(d.verifications("p1").size(), 1u);
    EXPECT_EQ(d.verifications("p1")[0].payload["result"], "confirmed");
}

TEST_F(PasteServiceTest, TypingWithTabsMovesThroughTheFieldsAndVerifiesTheFirstPart) {
    // A second field gives the Tab somewhere to move; focus is then put back on the first field.
    const AXElement second = d.accessibility->addTextField(d.editor.window, "");
    d.accessibility->focus(d.editor.field);
    // "Max{{TAB}}Muster" splits into text, Tab, text, typed into the first field, across, and into
    // the second.
    ASSERT_TRUE(d.paste(d.request("p1", "Max{{TAB}}Muster", d.capture())));
    const auto report = onlyReport(d, "p1");
    EXPECT_EQ(report.type, "PasteOutcome");
    EXPECT_EQ(report.payload["stage"], "typing");
    EXPECT_EQ(report.payload["success"], true);
    EXPECT_EQ(d.accessibility->text(d.editor.field), "Hallo Max");
    EXPECT_EQ(d.accessibility->text(second), "Muster");
    d.driver.advance(1100ms);
    ASSERT_EQ(d.verifications("p1").size(), 1u);
    EXPECT_EQ(d.verifications("p1")[0].payload["result"], "confirmed");
}

// With only one field the Tab cannot move focus. After at least 200 ms the typing stage reports
// failure, with "Max" already typed.
TEST_F(PasteServiceTest, ATabWhoseFocusNeverMovesEndsAsAFailedTypingOutcome) {
    d.copyUserText("Meins");
    ASSERT_TRUE(d.paste(d.request("p1", "Max{{TAB}}Muster", d.capture())));
    const auto report = onlyReport(d, "p1");
    EXPECT_EQ(report.type, "PasteOutcome");
    EXPECT_EQ(report.payload["stage"], "typing");
    EXPECT_EQ(report.payload["success"], false);
    EXPECT_GE(report.payload["elapsedMs"].get<double>(), 200.0);
    EXPECT_EQ(d.accessibility->text(d.editor.field), "Hallo Max");
    EXPECT_EQ(d.clipboardText(), "Meins");  // a failed outcome is no block: nothing is copied
    d.driver.advance(1100ms);
    // A failed outcome gets no verification.
    EXPECT_TRUE(d.verifications("p1").empty());
}

// With the Tab first, nothing is typed into the captured field, so the verification reports
// unobserved with fieldUnavailable rather than a mismatch.
TEST_F(PasteServiceTest, ALeadingTabIsReportedUnobservedRatherThanAMismatch) {
    const AXElement second = d.accessibility->addTextField(d.editor.window, "");
    d.accessibility->focus(d.editor.field);
    ASSERT_TRUE(d.paste(d.request("p1", "{{TAB}}Muster", d.capture())));
    EXPECT_EQ(onlyReport(d, "p1").payload["success"], true);
    EXPECT_EQ(d.accessibility->text(second), "Muster");
    d.driver.advance(1100ms);
    ASSERT_EQ(d.verifications("p1").size(), 1u);
    EXPECT_EQ(d.verifications("p1")[0].payload,
              (nlohmann::json{{"pasteId", "p1"}, {"result", "unobserved"}, {"reason", "fieldUnavailable"}}));
}

// The browser is launched after the capture and the editor takes 30 ms to activate. Counting from
// the end of the paste, the editor is still in front at 149 ms and the browser is back at 151 ms.
TEST_F(PasteServiceTest, ATargetBehindAnotherWindowIsActivatedAndThePreviousApplicationReturnsAfter150ms) {
    const std::string handle = d.capture();
    const auto other = d.launch("Browser", "com.example.browser");
    d.applications->setActivationDelay(d.editor.pid, 30ms);
    ASSERT_TRUE(d.paste(d.request("p1", "Welt", handle)));
    EXPECT_EQ(onlyReport(d, "p1").payload["stage"], "direct");
    EXPECT_EQ(d.front(), d.editor.pid);
    d.driver.advance(149ms);
    EXPECT_EQ(d.front(), d.editor.pid);
    d.driver.advance(2ms);
    EXPECT_EQ(d.front(), other.pid);
}

// The cancel fires 20 ms into the 100 ms activation wait. The report then holds only the id and
// reason "cancelled", the user's clipboard is untouched and the field keeps "Hallo ".
TEST_F(PasteServiceTest, CancelDuringTheActivationWaitBlocksAndCopiesNothing) {
    d.copyUserText("Meins");
    const std::string handle = d.capture();
    d.launch("Browser", "com.example.browser");
    d.applications->setActivationDelay(d.editor.pid, 100ms);
    // "CancelPaste" arrives while the attempt waits: the reader marks it, the main thread cancels.
    d.driver.loop.asyncAfter(20ms, [this] {
        d.service->markCancelled("p1");
        d.service->cancel("p1");
    });
    ASSERT_TRUE(d.paste(d.request("p1", "Welt", handle)));
    const auto report = onlyReport(d, "p1");
    EXPECT_EQ(report.payload, (nlohmann::json{{"pasteId", "p1"}, {"reason", "cancelled"}}));
    EXPECT_EQ(d.clipboardText(), "Meins");
    EXPECT_EQ(d.accessibility->text(d.editor.field), "Hallo ");
}

// The prompt is answered no, so the script is denied: one prompt is shown and the reason is
// permissionDenied.
TEST_F(PasteServiceTest, ScriptedPasteWithAutomationDeniedGivesTheClipboardBackThenLeavesTheText) {
    d.copyUserText("Meins");
    d.automation->setPromptAnswer(SimulatedAutomation::systemEventsBundleID, false);
    auto r = d.request("p1", "Welt", d.capture());
    r.useAppleScript = true;
    ASSERT_TRUE(d.paste(r));
    EXPECT_EQ(onlyReport(d, "p1").payload, (nlohmann::json{{"pasteId", "p1"}, {"reason", "permissionDenied"}}));
    EXPECT_EQ(d.automation->promptsShown(SimulatedAutomation::systemEventsBundleID), 1);
    // The text stays for the user to paste by hand, in place of their clipboard.
    EXPECT_FALSE(d.clipboard->holdsBackup());
    EXPECT_EQ(d.clipboardText(), "Welt");
    // No give-back follows: the text is still on the clipboard after 600 ms.
    d.driver.advance(600ms);
    EXPECT_EQ(d.clipboardText(), "Welt");
}

// With permission granted, the script's Command-V lands in the editor; the clipboard stage
// reports, and the user's text returns after 600 ms.
TEST_F(PasteServiceTest, ScriptedPasteWithAutomationAllowedTypesCommandVThroughSystemEvents) {
    d.copyUserText("Meins");
    d.automation->setPermission(SimulatedAutomation::systemEventsBundleID, SimulatedAutomation::Permission::granted);
    auto r = d.request("p1", "Welt", d.capture());
    r.useAppleScript = true;
    ASSERT_TRUE(d.paste(r));
    EXPECT_EQ(onlyReport(d, "p1").payload["stage"], "clipboard");
    EXPECT_EQ(d.accessibility->text(d.editor.field), "Hallo Welt");
    d.driver.advance(600ms);
    EXPECT_EQ(d.clipboardText(), "Meins");
}

TEST_F(PasteServiceTest, RecordingTargetWithoutHandleIsUnreachableAndLeavesTheText) {
    d.copyUserText("Meins");
    // Resetting the handle leaves recordingTarget routing nothing to resolve. As with a denied
    // script, the text stays on the clipboard.
    auto r = d.request("p1", "Welt", "");
    r.handle.reset();
    ASSERT_TRUE(d.paste(r));
    EXPECT_EQ(onlyReport(d, "p1").payload["reason"], "targetUnreachable");
    EXPECT_EQ(d.clipboardText(), "Welt");
}

// The 50 ms probe runs inside the attempt's wait, where reserve must refuse p2. The attempt waits
// at least 400 ms for a read that never comes and reports failure, and only then is p2 admitted.
TEST_F(PasteServiceTest, ASecondPasteIsAdmittedOnlyAfterTheFirstHasReported) {
    d.accessibility->setIgnoresWrites(d.editor.field, true);
    d.automation->setPermission(SimulatedAutomation::systemEventsBundleID, SimulatedAutomation::Permission::granted);
    // System Events that never answers in time: the attempt waits for the read.
    d.automation->setHandler(SimulatedAutomation::systemEventsBundleID,
                             [](const std::string&) { return AutomationResult::error(kAutomationTimedOut); });
    std::vector<bool> admittedDuring;
    d.driver.loop.asyncAfter(50ms, [&] { admittedDuring.push_back(d.service->reserve("p2", "s1")); });
    auto r = d.request("p1", "Welt", d.capture());
    r.useAppleScript = true;
    ASSERT_TRUE(d.paste(r));
    ASSERT_EQ(admittedDuring, std::vector<bool>{false});
    const auto report = onlyReport(d, "p1");
    EXPECT_EQ(report.payload["success"], false);
    EXPECT_GE(report.payload["elapsedMs"].get<double>(), 400.0);
    EXPECT_TRUE(d.service->reserve("p2", "s1"));
}

TEST_F(PasteServiceTest, TableLimitsAndReusedIDs) {
    // Each of 64 pastes goes to a handle that does not exist and finishes at once, yet the table
    // keeps them until their session is released.
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(d.service->reserve("p" + std::to_string(i), "s1")) << i;
        d.service->paste(d.request("p" + std::to_string(i), "x", "no-such-handle"));
    }
    EXPECT_FALSE(d.service->reserve("p64", "s1"));  // the 65th, though all have finished
    EXPECT_FALSE(d.service->reserve("p3", "s2"));   // a reused id
    // Releasing s1 frees all 64 entries, after which p3 can be used again in another session.
    d.service->release("s1");
    EXPECT_EQ(d.service->pendingCount(), 0u);
    EXPECT_TRUE(d.service->reserve("p3", "s2"));
}

TEST_F(PasteServiceTest, AnAdmittedPasteThatNeverRunsBlocksUntilItsSessionIsReleased) {
    // p1 is admitted but never run, yet it still blocks p2. A request for it under another session
    // emits nothing, and only releasing s1 frees the slot.
    ASSERT_TRUE(d.service->reserve("p1", "s1"));
    EXPECT_FALSE(d.service->reserve("p2", "s2"));
    d.service->paste(d.request("p1", "x", "h", "other-session"));  // a session mismatch sends nothing
    EXPECT_TRUE(d.emitted.empty());
    d.service->release("s1");
    EXPECT_TRUE(d.service->reserve("p2", "s2"));
}

TEST_F(PasteServiceTest, ReleaseDuringAnAttemptKeepsItsOperationUntilTheAttemptEnds) {
    const std::string handle = d.capture();
    d.launch("Browser", "com.example.browser");
    d.applications->setActivationDelay(d.editor.pid, 60ms);
    std::vector<bool> admittedDuring;
    // The release at 20 ms falls inside the 60 ms activation wait. The operation stays, so the
    // reservation in the same slice is refused.
    d.driver.loop.asyncAfter(20ms, [&] {
        d.service->release("s1");  // "ReleaseTarget" handled on the main thread in a wait slice
        admittedDuring.push_back(d.service->reserve("p2", "s1"));
    });
    ASSERT_TRUE(d.paste(d.request("p1", "Welt", handle)));
    EXPECT_EQ(admittedDuring, std::vector<bool>{false});
    // The target was released with its session, so the activated target is no longer resolved
    // by later pastes; this one ends with exactly one report.
    onlyReport(d, "p1");
    // 200 ms covers the 150 ms return of the previous application, after which nothing is pending.
    d.driver.advance(200ms);
    EXPECT_EQ(d.service->pendingCount(), 0u);
    EXPECT_TRUE(d.service->reserve("p2", "s1"));
}

TEST_F(PasteServiceTest, ReleaseKeepsAnOperationWithAPendingReturnUntilTheTimerFires) {
    const std::string handle = d.capture();
    d.launch("Browser", "com.example.browser");
    // The paste leaves the previous application's return pending. Release keeps that operation
    // until the 150 ms timer fires, so 160 ms later the count drops to zero.
    ASSERT_TRUE(d.paste(d.request("p1", "Welt", handle)));
    d.service->release("s1");
    EXPECT_EQ(d.service->pendingCount(), 1u);
    d.driver.advance(160ms);
    EXPECT_EQ(d.service->pendingCount(), 0u);
}

TEST_F(PasteServiceTest, CurrentForegroundPastesIntoTheFrontApplication) {
    // currentForeground needs no handle: the front editor becomes one registry target, and
    // releasing the session removes it.
    auto r = d.request("p1", "Welt", "");
    r.handle.reset();
    r.routing = contract::Routing::currentForeground;
    ASSERT_TRUE(d.paste(r));
    EXPECT_EQ(onlyReport(d, "p1").payload["stage"], "direct");
    EXPECT_EQ(d.accessibility->text(d.editor.field), "Hallo Welt");
    EXPECT_EQ(d.registry->targetCount(), 1u);
    d.service->release("s1");
    EXPECT_EQ(d.registry->targetCount(), 0u);
}

TEST_F(PasteServiceTest, ANewPasteStopsTheEarlierVerificationWithoutAReport) {
    ASSERT_TRUE(d.paste(d.request("p1", "Welt", d.capture())));
    // Both pastes go to the editor field; the second stops p1's verification, so after 1100 ms
    // only p2 has one.
    ASSERT_TRUE(d.paste(d.request("p2", "Mehr", d.capture())));
    d.driver.advance(1100ms);
    EXPECT_TRUE(d.verifications("p1").empty());
    EXPECT_EQ(d.verifications("p2").size(), 1u);
}

TEST_F(PasteServiceTest, AVerificationLeavesTheTableWhenItReports) {
    ASSERT_TRUE(d.paste(d.request("p1", "Welt", d.capture())));
    // hasWatch shows the verification entry, which stays until it reports.
    EXPECT_TRUE(d.service->hasWatch("p1"));
    d.driver.advance(1100ms);
    ASSERT_EQ(d.verifications("p1").size(), 1u);
    EXPECT_FALSE(d.service->hasWatch("p1"));
}

}  // namespace
}  // namespace norvel2

namespace norvel2 {
namespace {

// The field read behind the verification, on the simulated accessibility tree.
TEST_F(PasteServiceTest, VerificationReadsTheCapturedFieldOnly) {
    struct Case {
        const char* name;
        std::function<void(PasteTestDesktop&)> after;  // what happens right after the paste
        std::string result;
        uint64_t atMS;  // after the paste
    };
    // atMS is when each verification is expected: 50 ms if the field keeps the text or is gone,
    // 350 ms while reads keep failing with cannotComplete, and 1000 ms before a lost text counts
    // as a mismatch.
    const std::vector<Case> cases = {
        {"the field keeps the text", [](PasteTestDesktop&) {}, "confirmed", 50},
        {"the target quits", [](PasteTestDesktop& d) { d.applications->quit(d.editor.pid); }, "unobserved", 50},
        {"the target is replaced under its pid", [](PasteTestDesktop& d) { d.applications->relaunch(d.editor.pid); },
         "unobserved", 50},
        {"the field becomes a password field",
         [](PasteTestDesktop& d) {
             d.accessibility->setAttribute(d.editor.field, ax::subrole, std::string(ax::secureTextField));
         },
         "unobserved", 50},
        {"the application stays busy",
         [](PasteTestDesktop& d) {
             // Makes reads of the field's value fail with cannotComplete.
             d.accessibility->injectFault(
                 d.editor.field, ax::value,
                 SimulatedAccessibility::Fault{
                     AXError::cannotComplete, {}, SimulatedAccessibility::Operation::read, -1});
         },
         "unobserved", 350},
        {"the field loses the text",
         [](PasteTestDesktop& d) { d.accessibility->setAttribute(d.editor.field, ax::value, std::string("anders")); },
         "mismatch", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh desktop per case, so quitting or relaunching the editor cannot affect the next
        // case.
        PasteTestDesktop t;
        ASSERT_TRUE(t.paste(t.request("p1", "Welt", t.capture())));
        ASSERT_EQ(t.reports("p1").at(0).payload["stage"], "direct");
        const uint64_t pastedAt = t.driver.now();
        c.after(t);
        uint64_t reportedAt = 0;
        // Steps 1 ms at a time for up to 2 s of manual time, so reportedAt is the first
        // millisecond at which the verification appears; it must fall within 2 ms of atMS.
        while (t.verifications("p1").empty() && t.driver.now() - pastedAt < 2'000'000'000ull) {
            t.driver.advance(std::chrono::milliseconds(1));
            reportedAt = t.driver.now();
        }
        const auto v = t.verifications("p1");
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].payload["result"], c.result);
        EXPECT_NEAR(double(reportedAt - pastedAt) / 1e6, double(c.atMS), 2.0);
        // One more second must bring no second verification.
        t.driver.advance(std::chrono::seconds(1));
        EXPECT_EQ(t.verifications("p1").size(), 1u);
    }
}

}  // namespace
}  // namespace norvel2

namespace norvel2 {
namespace {

// The helper's end has begun while a clipboard paste's target has not read yet: the give-back
// waits for that read, running the main loop meanwhile. A "PasteText" admitted on the reader
// thread and queued for the main thread during that wait never runs, so it cannot take over
// the user's items, and the user's own text comes back.
TEST_F(PasteServiceTest, APasteQueuedWhileTheGiveBackWaitsNeverRuns) {
    d.copyUserText("Meins");
    d.accessibility->setIgnoresWrites(d.editor.field, true);
    // nullopt means the editor never reads the pasteboard, so the give-back has a read to wait
    // for.
    d.keyboard->setPasteReadDelay(d.editor.pid, std::nullopt);  // never reads
    const std::string handle = d.capture();
    ASSERT_TRUE(d.paste(d.request("p1", "Welt", handle)));
    ASSERT_EQ(onlyReport(d, "p1").payload["stage"], "clipboard");

    ASSERT_TRUE(d.service->reserve("p2", "s1"));
    // Queued 20 ms ahead, so it falls due only while close waits.
    d.driver.loop.asyncAfter(20ms, [&] { d.service->paste(d.request("p2", "Zweiter Text", handle)); });
    d.service->seal();  // on the thread where the end began
    const uint64_t start = d.driver.now();
    d.service->close();  // the give-back, on the main thread
    // At least 20 ms of manual time passed inside close, so the queued block was due during the
    // wait, yet no p2 report may appear.
    EXPECT_GE(d.driver.now() - start, 20'000'000u) << "the queued paste was never due";
    EXPECT_TRUE(d.reports("p2").empty());
    EXPECT_EQ(d.clipboardText(), "Meins");
    // Two more seconds still run nothing for p2 and leave "Meins" in place.
    d.driver.advance(2s);
    EXPECT_TRUE(d.reports("p2").empty());
    EXPECT_EQ(d.clipboardText(), "Meins");
}

TEST_F(PasteServiceTest, APasteRequestHandledDuringItsOwnWaitDoesNotRunTwice) {
    const std::string handle = d.capture();
    d.launch("Browser", "com.example.browser");
    d.applications->setActivationDelay(d.editor.pid, 60ms);
    const auto r = d.request("p1", "Welt", handle);
    // The same request is handled again 20 ms into its own 60 ms activation wait, and again once
    // it has finished; each time there is still one report and the field holds "Hallo Welt".
    d.driver.loop.asyncAfter(20ms, [&] { d.service->paste(r); });
    ASSERT_TRUE(d.paste(r));
    d.driver.advance(200ms);
    onlyReport(d, "p1");
    EXPECT_EQ(d.accessibility->text(d.editor.field), "Hallo Welt");
    d.service->paste(r);  // and once it has finished
    onlyReport(d, "p1");
}

}  // namespace
}  // namespace norvel2
