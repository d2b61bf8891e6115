#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "Norvel2System/Paste/ClipboardTransaction.h"
#include "Norvel2System/Targets/TargetRegistry.h"
#include "PasteLoopDriver.h"
#include "TargetTestDesktop.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The next dictation's "CaptureTarget" can arrive while our clipboard paste still lends the
// pasteboard out. Its context must not ask for our lazily provided text: that would be taken
// for the target's read and hand the dictated text out as the user's clipboard.
TEST(ContextDuringPasteTest, CaptureWhileOurPasteHoldsThePasteboard) {
    test::PasteLoopDriver driver;
    TargetTestDesktop desk(driver.clock);
    auto app = desk.launch("Notizen", "Hallo");
    const pid_t other = desk.applications->addProcess();
    desk.pasteboard->copyTextAsApplication(other, "Meine Notiz");
    auto clipboard = std::make_shared<ClipboardTransaction>(desk.pasteboard,
                                                            PasteLoop{driver.loop, [&](auto d) { driver.slice(d); }});
    TargetRegistry registry(desk.platform(), desk.applications->addProcess());
    TargetCaptureOptions options;
    options.captureClipboard = true;

    clipboard->prepare("Diktat");
    ASSERT_TRUE(clipboard->arm(1.0));
    auto during = registry.capture("s2", options);
    EXPECT_EQ(encodeJSON(during.context), (json{{"status", "empty"}}));
    EXPECT_FALSE(clipboard->read());

    // The target's own read still counts, and once the user's items are back they are reported.
    EXPECT_EQ(desk.pasteboard->readStringAsApplication(app.pid), "Diktat");
    driver.advance(10ms);
    EXPECT_TRUE(clipboard->read());
    driver.advance(1s);
    EXPECT_EQ(encodeJSON(registry.capture("s3", options).context),
              (json{{"status", "available"}, {"clipboardText", "Meine Notiz"}}));
}

}  // namespace
}  // namespace norvel2
