/*
 * Runs each row of a table of clipboard-paste paths, faults and cancellations on a fresh simulated
 * desktop, then checks what the user finds on the clipboard. Every row begins after the user has
 * copied "Meins" and runs its own steps against PasteTestDesktop. The test then advances the
 * simulated clock by three seconds in 10 ms steps so that pending restore timers fire. The final
 * checks are that the clipboard shows the row's expected text, that no backup of the user's items
 * is still held while the pasteboard shows our content, and that paste p1 was reported at most
 * once.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "PasteTestDesktop.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using test::PasteTestDesktop;

// One path through a clipboard paste and what the user has on the clipboard afterwards. The
// user copied "Meins" before the paste; the dictated text is "Welt".
struct Row {
    // This label is shown through SCOPED_TRACE when the row fails.
    const char* path;
    // The row's steps run after the user's copy and before the final three-second advance.
    std::function<void(PasteTestDesktop&)> run;
    std::string clipboardAfterwards;
};

// An application the user pastes into by hand, and a clipboard manager that fetches every new
// text as soon as it appears.
constexpr pid_t kUserPastes = 4242;
// These process ids only tell readers apart on the simulated pasteboard, so a read made as the
// clipboard manager can be told from the user's later read made as kUserPastes.
constexpr pid_t kClipboardManager = 9999;

// Grants automation of System Events and answers every script with answer(). This lets a row
// decide whether the scripted key stroke times out or whether the paste is cancelled during the
// call.
void systemEventsAnswers(PasteTestDesktop& d, std::function<AutomationResult()> answer) {
    d.automation->setPermission(SimulatedAutomation::systemEventsBundleID, SimulatedAutomation::Permission::granted);
    d.automation->setHandler(SimulatedAutomation::systemEventsBundleID,
                             [answer](const std::string&) { return answer(); });
}

// A paste for the recording target without a handle: blocked ("targetUnreachable") before the
// clipboard is touched, so its text is left on the pasteboard.
void pasteWithoutTarget(PasteTestDesktop& d, const std::string& pasteID, const std::string& text) {
    // Both the handle string (left empty) and the handle itself are cleared, so the paste has no
    // target to reach.
    auto r = d.request(pasteID, text, "");
    r.handle.reset();
    d.paste(r);
}

// Builds paste p1 of "Welt" into a freshly captured target and sends it through AppleScript, so
// the systemEventsAnswers handler decides what happens to the key stroke.
PasteRequest scripted(PasteTestDesktop& d) {
    auto r = d.request("p1", "Welt", d.capture());
    r.useAppleScript = true;
    return r;
}

const std::vector<Row> kRows = {
    {"cancel before the key stroke",
     [](PasteTestDesktop& d) {
         // The cancel happens inside the scripted key stroke, before that call reports its
         // timeout, so "Meins" must be back as soon as paste returns.
         systemEventsAnswers(d, [&d] {
             d.service->markCancelled("p1");
             d.service->cancel("p1");
             return AutomationResult::error(kAutomationTimedOut);
         });
         d.paste(scripted(d));
         EXPECT_EQ(d.clipboardText(), "Meins");  // at once, not through the timers
     },
     "Meins"},
    {"cancel after the key stroke",
     [](PasteTestDesktop& d) {
         systemEventsAnswers(d, [] { return AutomationResult::error(kAutomationTimedOut); });
         // The timeout comes back at once, and the cancel arrives 100 ms later while the paste is
         // still in progress. The report's reason must then be "cancelled".
         d.driver.loop.asyncAfter(100ms, [&d] {
             d.service->markCancelled("p1");
             d.service->cancel("p1");
         });
         d.paste(scripted(d));
         EXPECT_EQ(d.reports("p1").at(0).payload["reason"], "cancelled");
     },
     "Meins"},
    {"block before the clipboard was touched: the text stays after the user pasted it",
     [](PasteTestDesktop& d) {
         pasteWithoutTarget(d, "p1", "Welt");
         // Three seconds pass before the user reads, and the blocked text must still be there.
         d.driver.advance(3s, 10ms);
         EXPECT_EQ(d.pasteboard->readStringAsApplication(kUserPastes), "Welt");
     },
     "Welt"},
    {"block, then a clipboard manager reads the text at once: it stays",
     [](PasteTestDesktop& d) {
         pasteWithoutTarget(d, "p1", "Welt");
         // An immediate read by another process must not consume the text, so the user can still
         // paste it afterwards.
         EXPECT_EQ(d.pasteboard->readStringAsApplication(kClipboardManager), "Welt");
         d.driver.advance(3s, 10ms);
         EXPECT_EQ(d.pasteboard->readStringAsApplication(kUserPastes), "Welt");
     },
     "Welt"},
    {"two blocks in a row: the second one's text stays",
     [](PasteTestDesktop& d) {
         pasteWithoutTarget(d, "p1", "Welt");
         EXPECT_EQ(d.pasteboard->readStringAsApplication(kClipboardManager), "Welt");
         // The second block's text replaces the first, so only "Zweiter Versuch" is expected at
         // the end.
         pasteWithoutTarget(d, "p2", "Zweiter Versuch");
         EXPECT_EQ(d.reports("p2").at(0).payload["reason"], "targetUnreachable");
     },
     "Zweiter Versuch"},
    {"block after the clipboard was lent (automation denied), then the user pastes",
     [](PasteTestDesktop& d) {
         // With automation denied, the scripted paste cannot strike the key after lending the
         // clipboard, and "Welt" is left for the user.
         d.automation->setPermission(SimulatedAutomation::systemEventsBundleID,
                                     SimulatedAutomation::Permission::denied);
         d.paste(scripted(d));
         EXPECT_EQ(d.pasteboard->readStringAsApplication(kUserPastes), "Welt");
     },
     "Welt"},
    {"block, then shutdown before the user pasted",
     [](PasteTestDesktop& d) {
         pasteWithoutTarget(d, "p1", "Welt");
         // A block that never touched the clipboard holds no backup, so closing the service has
         // nothing to restore.
         EXPECT_FALSE(d.clipboard->holdsBackup());
         d.service->close();
     },
     "Welt"},
    {"block, then the user copies with the main process",
     [](PasteTestDesktop& d) {
         pasteWithoutTarget(d, "p1", "Welt");
         // A copy through the service replaces the blocked paste's text with the user's own text.
         d.service->copy("Verlauf");
     },
     "Verlauf"},
    {"block while an earlier paste still holds the user's items: nothing is copied",
     [](PasteTestDesktop& d) {
         // The field ignores writes, so p0 is reported at the clipboard stage and keeps a backup
         // of the user's items.
         d.accessibility->setIgnoresWrites(d.editor.field, true);
         d.paste(d.request("p0", "Erster", d.capture()));
         EXPECT_EQ(d.reports("p0").at(0).payload["stage"], "clipboard");
         ASSERT_TRUE(d.clipboard->holdsBackup());
         pasteWithoutTarget(d, "p1", "Welt");
         EXPECT_EQ(d.reports("p1").at(0).payload["reason"], "targetUnreachable");
         // While that backup is held, the blocked p1 must not put its text on the pasteboard.
         EXPECT_NE(d.clipboardText(), "Welt");
     },
     "Meins"},
    {"shutdown while the text is lent and unread",
     [](PasteTestDesktop& d) {
         systemEventsAnswers(d, [] { return AutomationResult::error(kAutomationTimedOut); });
         auto r = scripted(d);
         // With this restoreDelay the text is still lent when close runs, so close itself must
         // bring back "Meins".
         r.restoreDelay = 5;
         d.paste(r);
         EXPECT_NE(d.clipboardText(), "Meins");
         d.service->close();
     },
     "Meins"},
    {"a clipboard manager reads first",
     [](PasteTestDesktop& d) {
         // Drives the clipboard directly. The manager reads the prepared text before arm, yet arm,
         // the paste key stroke and read still succeed, and the text reaches the editor field.
         d.clipboard->prepare("Welt");
         EXPECT_EQ(d.pasteboard->readStringAsApplication(kClipboardManager), "Welt");
         ASSERT_TRUE(d.clipboard->arm(1.0));
         ASSERT_TRUE(d.keystrokes->key(d.keystrokes->pasteKeyCode(), EventFlag::command));
         EXPECT_TRUE(d.clipboard->read());
         EXPECT_EQ(d.accessibility->text(d.editor.field), "Hallo Welt");
     },
     "Meins"},
    {"another application writes meanwhile",
     [](PasteTestDesktop& d) {
         systemEventsAnswers(d, [] { return AutomationResult::error(kAutomationTimedOut); });
         // Another process copies "Neu" 100 ms into the paste, and the later restore must not
         // overwrite it.
         d.driver.loop.asyncAfter(100ms, [&d] { d.pasteboard->copyTextAsApplication(777, "Neu"); });
         d.paste(scripted(d));
     },
     "Neu"},
    {"another application writes, then the paste blocks",
     [](PasteTestDesktop& d) {
         const std::string handle = d.capture();
         d.launch("Browser", "com.example.browser");
         // The editor takes 100 ms to activate behind the launched browser. During that time "Neu"
         // is copied at 20 ms and the editor quits at 40 ms, so the paste reports targetExited and
         // "Neu" stays.
         d.applications->setActivationDelay(d.editor.pid, 100ms);
         d.driver.loop.asyncAfter(20ms, [&d] { d.pasteboard->copyTextAsApplication(777, "Neu"); });
         d.driver.loop.asyncAfter(40ms, [&d] { d.applications->quit(d.editor.pid); });
         d.paste(d.request("p1", "Welt", handle));
         EXPECT_EQ(d.reports("p1").at(0).payload["reason"], "targetExited");
     },
     "Neu"},
    {"the pasteboard refuses our write",
     [](PasteTestDesktop& d) {
         d.accessibility->setIgnoresWrites(d.editor.field, true);
         // With the field ignoring writes and the pasteboard refusing ours, the paste ends as
         // targetUnreachable. Writes are allowed again only after two seconds.
         d.pasteboard->setRefusesWrites(true);
         d.paste(d.request("p1", "Welt", d.capture()));
         EXPECT_EQ(d.reports("p1").at(0).payload["reason"], "targetUnreachable");
         d.driver.advance(2s, 10ms);
         d.pasteboard->setRefusesWrites(false);
     },
     "Meins"},
    {"the pasteboard refuses the write-back",
     [](PasteTestDesktop& d) {
         d.accessibility->setIgnoresWrites(d.editor.field, true);
         d.paste(d.request("p1", "Welt", d.capture()));
         EXPECT_EQ(d.accessibility->text(d.editor.field), "Hallo Welt");
         // The paste has landed. Refusing writes then blocks the restore, so the backup is still
         // held after three seconds, and once writes are allowed again the final advance restores
         // "Meins".
         d.pasteboard->setRefusesWrites(true);
         d.driver.advance(3s, 10ms);
         EXPECT_TRUE(d.clipboard->holdsBackup());
         d.pasteboard->setRefusesWrites(false);
     },
     "Meins"},
};

TEST(ClipboardFaultMatrixTest, NothingOfTheUsersIsLostOnAnyPath) {
    // A fresh desktop for each row keeps the paths from sharing clipboard or timer state.
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.path);
        PasteTestDesktop d;
        d.copyUserText("Meins");
        row.run(d);
        d.driver.advance(3s, 10ms);
        EXPECT_EQ(d.clipboardText(), row.clipboardAfterwards);
        // No item of the user's is still held back while the pasteboard shows something of ours.
        EXPECT_FALSE(d.clipboard->holdsBackup() && d.clipboard->owned());
        // Rows that never paste p1 pass with zero reports, and no path may report p1 twice.
        EXPECT_LE(d.reports("p1").size(), 1u);
    }
}

}  // namespace
}  // namespace norvel2
