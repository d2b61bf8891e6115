/*
 * Checks how PasteKeystrokes picks the key code for the paste shortcut from the active keyboard
 * layout, and that its synthetic key strokes reach only the process a TargetRegistry permits. Each
 * test gets a fresh PasteTestDesktop, so registered layouts and launched apps do not carry over.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "PasteTestDesktop.h"

namespace norvel2 {
namespace {

using test::PasteTestDesktop;

class PasteKeystrokesTest : public ::testing::Test {
protected:
    PasteTestDesktop d;
};

// Layout Dvorak puts "v" on key 47, so 47 is expected; layout NoV has no key that types a v, so
// the code falls back to key code 9.
TEST_F(PasteKeystrokesTest, PasteKeyCodeFollowsTheLayoutAndFallsBackToNine) {
    SimulatedKeyboard::Layout dvorak;
    dvorak.keys[47] = {u"v", u"V"};
    d.keyboard->registerLayout("Dvorak", dvorak);
    d.keyboard->setInputSources("Dvorak", "Dvorak", "Dvorak");
    EXPECT_EQ(d.keystrokes->pasteKeyCode(), 47);
    SimulatedKeyboard::Layout noV;
    noV.keys[0] = {u"a", u"A"};
    d.keyboard->registerLayout("NoV", noV);
    d.keyboard->setInputSources("NoV", "NoV", std::nullopt);
    EXPECT_EQ(d.keystrokes->pasteKeyCode(), 9);
}

TEST_F(PasteKeystrokesTest, InTestModeSyntheticEventsGoOnlyToThePermittedProcess) {
    // A registry of its own, built from the desktop's platform with the owner pid and the editor
    // pid; the test expects key strokes to reach only the editor.
    auto registry = std::make_shared<TargetRegistry>(d.registry->platform(), d.ownerPID, d.editor.pid);
    PasteKeystrokes keystrokes(registry, PasteLoop{d.driver.loop, [this](auto s) { d.driver.slice(s); }});
    const auto other = d.launch("Browser", "com.example.browser");
    CapturedTarget target;
    target.app = *d.applications->runningApplication(d.editor.pid);
    target.identity = *TargetIdentity::running(*d.applications, d.editor.pid);
    // The editor field starts as "Hallo ", so the x makes it "Hallo x". The browser was launched
    // after the editor and its field got focus, yet its field must stay empty.
    ASSERT_TRUE(keystrokes.key(VirtualKey::ansiX, 0));
    EXPECT_EQ(d.accessibility->text(d.editor.field), "Hallo x");
    EXPECT_EQ(d.accessibility->text(other.field), "");
}

}  // namespace
}  // namespace norvel2
