/*
 * Exercises ScreenContext's text recognition and screenshot reads against a simulated desktop
 * whose screen component both captures windows and recognises text. ScreenScene wires each
 * simulated component into a ScreenContextPlatform and captures one editor as a CapturedTarget.
 * Each scene test then changes one condition and calls read or screenshot, which each take a fresh
 * cancellation token. The helpers captureSize, recognizedText and screenshotPayload are checked
 * directly with worked sizes. The cancellation test advances the manual clock from the test thread
 * while a read waits on another thread.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "LatenciesPassAtOnce.h"
#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Image/JpegEncoder.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"
#include "Norvel2Platform/Screen/SimulatedScreen.h"
#include "Norvel2Platform/Text/Base64.h"
#include "Norvel2System/Screen/ScreenContext.h"
#include "Norvel2System/Targets/TargetRegistry.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;

// A desktop with one editor in front: a window with a focused text field and two lines of
// recognisable text, captured as a target that allows both reads.
struct ScreenScene {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SimulatedDesktop> desktop = SimulatedDesktop::make(clock);
    test::LatenciesPassAtOnce latencies{*desktop, clock};
    SimulatedApplications& applications = desktop->componentRef<SimulatedApplications>();
    SimulatedAccessibility& accessibility = desktop->componentRef<SimulatedAccessibility>();
    SimulatedPermissions& permissions = desktop->componentRef<SimulatedPermissions>();
    SimulatedKeyboard& keyboard = desktop->componentRef<SimulatedKeyboard>();
    SimulatedScreen& screen = desktop->componentRef<SimulatedScreen>();
    ScreenContextPlatform platform;
    CapturedTarget target;
    // pid must stay declared before field, because field's initialiser calls makeEditor, which
    // assigns pid. A default initialiser running after it would reset pid to 0.
    pid_t pid = 0;
    AXElement field;

    // The window's owner is the editor's pid, known only after makeEditor has run in the
    // initialiser list. The padded recognised lines let read's trimming show in its result.
    ScreenScene() : field(makeEditor()) {
        platform.screen = desktop->component<SimulatedScreen>();
        // The same simulated screen also serves as recognition, so its recorded requests show what
        // read asked for.
        platform.recognition = desktop->component<SimulatedScreen>();
        platform.accessibility = desktop->component<SimulatedAccessibility>();
        platform.permissions = desktop->component<SimulatedPermissions>();
        platform.keyboard = desktop->component<SimulatedKeyboard>();
        platform.applications = desktop->component<SimulatedApplications>();
        platform.clock = desktop->clock();
        screen.showWindow({.number = 42, .ownerPID = pid, .recognizedLines = {"  Erste Zeile", "zweite Zeile  "}});
        target.sessionID = "s1";
        // Dereferenced without a check, since the editor was just launched and its running
        // application and identity exist.
        target.app = *applications.runningApplication(pid);
        target.identity = *TargetIdentity::running(applications, pid);
        target.element = field;
        // Both reads are allowed, so a missing result in a test comes from the one condition that
        // test changes.
        target.screenOCRAllowed = true;
        target.screenScreenshotAllowed = true;
    }

    // Launches the editor, records its pid, adds a Notes window with a text field holding Hallo,
    // focuses the field and returns it.
    AXElement makeEditor() {
        pid = applications.launch("Editor", std::string("com.example.editor"));
        auto editor = accessibility.addTextField(accessibility.addWindow(pid, "Notes"), "Hallo");
        accessibility.focus(editor);
        return editor;
    }

    // Uses a fresh, uncancelled token for each call; the cancellation test builds its own tokens
    // instead.
    std::optional<std::string> read() {
        ScreenContextCancellation token;
        return ScreenContext::read(platform, target, token);
    }
    // Returns the payload as its JSON object of strings, so tests can look up mimeType and data.
    std::optional<std::map<std::string, std::string>> screenshot() {
        ScreenContextCancellation token;
        const auto shot = ScreenContext::screenshot(platform, target, token);
        if (!shot) return std::nullopt;
        return encodeJSON(*shot).get<std::map<std::string, std::string>>();
    }
};

// The outer spaces of the recognised lines are trimmed and the lines are joined with a newline.
// Exactly one recognition request is made, German first, accurate and with language correction.
TEST(ScreenContextTest, ReadsTheTargetWindowsTextInGermanThenEnglish) {
    ScreenScene scene;
    EXPECT_EQ(scene.read(), "Erste Zeile\nzweite Zeile");
    const auto requests = scene.screen.recognitionRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].languages, (std::vector<std::string>{"de-DE", "en-US"}));
    EXPECT_TRUE(requests[0].accurate);
    EXPECT_TRUE(requests[0].usesLanguageCorrection);
}

TEST(ScreenContextTest, GuardAndFailuresGiveNoText) {
    struct Case {
        const char* name;
        std::function<void(ScreenScene&)> change;
    };
    // Each entry breaks one condition of an otherwise readable scene, and each must end in no text
    // rather than an error.
    const std::vector<Case> cases = {
        {"not allowed", [](ScreenScene& s) { s.target.screenOCRAllowed = false; }},
        {"no captured element", [](ScreenScene& s) { s.target.element.reset(); }},
        {"untrusted", [](ScreenScene& s) { s.permissions.setAccessibilityTrusted(false); }},
        {"no screen recording", [](ScreenScene& s) { s.permissions.setScreenCaptureAllowed(false); }},
        {"secure input", [](ScreenScene& s) { s.keyboard.setSecureInput(123); }},
        {"exited", [](ScreenScene& s) { s.applications.quit(s.pid); }},
        {"pid reused by a new process", [](ScreenScene& s) { s.applications.relaunch(s.pid); }},
        {"captured field became secure",
         [](ScreenScene& s) { s.accessibility.setAttribute(s.field, ax::subrole, std::string(ax::secureTextField)); }},
        {"focus moved to a password field",
         [](ScreenScene& s) {
             const auto window = s.accessibility.addWindow(s.pid, "Login");
             s.accessibility.focus(s.accessibility.addTextField(window, "", std::string(ax::secureTextField)));
         }},
        {"subrole unreadable",
         [](ScreenScene& s) { s.accessibility.injectFault(s.field, ax::subrole, AXError::cannotComplete); }},
        {"only a window above layer 0",
         [](ScreenScene& s) {
             // Showing window 42 again with layer 3 leaves the owner no window at layer 0.
             s.screen.showWindow({.number = 42, .ownerPID = s.pid, .layer = 3, .recognizedLines = {}});
         }},
        {"window list unreadable", [](ScreenScene& s) { s.screen.setWindowListReadable(false); }},
        {"window not shareable",
         [](ScreenScene& s) {
             s.screen.showWindow({.number = 42, .ownerPID = s.pid, .shareable = false, .recognizedLines = {}});
         }},
        {"window too wide",
         [](ScreenScene& s) {
             // At scale 1, a width of 20,000 points is 20,000 pixels, past the 16,384 per side
             // that CaptureSizes accepts.
             s.screen.showWindow(
                 {.number = 42, .ownerPID = s.pid, .pointPixelScale = 1, .width = 20'000, .recognizedLines = {}});
         }},
        {"capture fails", [](ScreenScene& s) { s.screen.setCaptureFails(true); }},
        {"recognition fails", [](ScreenScene& s) { s.screen.setRecognitionFails(true); }},
        {"nothing recognised",
         [](ScreenScene& s) {
             // A space and a newline trim to nothing, so there is no text to return.
             s.screen.showWindow({.number = 42, .ownerPID = s.pid, .recognizedLines = {" ", "\n"}});
         }},
        {"deadline passes while the windows are awaited",
         [](ScreenScene& s) { s.screen.setShareableContentLatency(900ms); }},
        {"deadline passes in recognition", [](ScreenScene& s) { s.screen.setRecognitionLatency(900ms); }},
    };
    // A fresh scene for each case keeps one change from leaking into the next.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ScreenScene scene;
        testCase.change(scene);
        EXPECT_EQ(scene.read(), std::nullopt);
    }
}

// With both flags off, the refusal must come before any window-list read, which windowListReads
// counts.
TEST(ScreenContextTest, NotAllowedNeverTouchesTheWindowList) {
    ScreenScene scene;
    scene.target.screenOCRAllowed = false;
    scene.target.screenScreenshotAllowed = false;
    EXPECT_EQ(scene.read(), std::nullopt);
    EXPECT_EQ(scene.screenshot(), std::nullopt);
    EXPECT_EQ(scene.screen.windowListReads(), 0u);
}

// The size is points times scale, rounded up, with a scale under 1 counted as 1. Screenshots
// shrink the long side to 1280 and keep the ratio. Other captures fail past 16,384 on a side or
// past a pixel count.
TEST(ScreenContextTest, CaptureSizes) {
    struct Case {
        double scale, width, height;
        bool screenshot;
        std::optional<ScreenContext::CaptureSize> expected;
    };
    // 1.5 × 100.2 = 150.3 rounds up to 151, and 1.5 × 10 = 15. A 1000 × 3000 screenshot scales by
    // 1280 / 3000 to 426.67 × 1280 and is truncated to 426. 16,384 × 1024 = 16,777,216 pixels
    // passes, while one more row fails.
    const std::vector<Case> cases = {
        {2, 1280, 800, false, ScreenContext::CaptureSize{2560, 1600}},
        {2, 1280, 800, true, ScreenContext::CaptureSize{1280, 800}},
        {1, 1000, 500, false, ScreenContext::CaptureSize{1000, 500}},
        {1, 1000, 500, true, ScreenContext::CaptureSize{1000, 500}},
        {0.5, 1000, 500, false, ScreenContext::CaptureSize{1000, 500}},  // a scale below 1 counts as 1
        {1.5, 100.2, 10, false, ScreenContext::CaptureSize{151, 15}},    // ceiling of the pixels
        {1, 1000, 3000, true, ScreenContext::CaptureSize{426, 1280}},    // long side vertical, truncated
        {1, 20'000, 10, false, std::nullopt},
        {1, 5000, 4000, false, std::nullopt},  // 20,000,000 pixels
        {1, 16'384, 1024, false, ScreenContext::CaptureSize{16'384, 1024}},
        {1, 16'384, 1025, false, std::nullopt},
        {1, 0.2, 10, false, ScreenContext::CaptureSize{1, 10}},
        {1, 0, 10, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scale << " " << c.width << "x" << c.height << " " << c.screenshot);
        EXPECT_EQ(ScreenContext::captureSize(c.scale, c.width, c.height, c.screenshot), c.expected);
    }
}

// 5000 a's, a newline and 5000 b's make 10,001 characters, cut to 8192. Lines that are empty or
// only whitespace give no text at all.
TEST(ScreenContextTest, RecognisedLinesAreJoinedAndTrimmed) {
    EXPECT_EQ(ScreenContext::recognizedText({"  eins", "zwei  "}), "eins\nzwei");
    EXPECT_EQ(ScreenContext::recognizedText({"", " ", "\n"}), std::nullopt);
    EXPECT_EQ(ScreenContext::recognizedText({}), std::nullopt);
    const auto bounded = ScreenContext::recognizedText({std::string(5000, 'a'), std::string(5000, 'b')});
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->size(), 8192u);
}

TEST(ScreenContextTest, ScreenshotIsAScaledJPEGThatDecodes) {
    ScreenScene scene;
    // Trace: 800 × 600 points at scale 2 is 1600 × 1200 pixels; the long side shrinks by 1280 /
    // 1600 = 0.8, giving 1280 × 960.
    const auto shot = scene.screenshot();
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->at("mimeType"), "image/jpeg");
    const auto bytes = base64Decoded(shot->at("data"));
    ASSERT_TRUE(bytes);
    const auto size = jpegSize(std::vector<uint8_t>(bytes->begin(), bytes->end()));
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1280);  // an 800 x 600 point window at scale 2
    EXPECT_EQ(size->height, 960);
    EXPECT_LE(bytes->size(), ScreenContext::maximumJPEGBytes);
}

TEST(ScreenContextTest, JPEGSizeLimitIsInclusive) {
    // Base64 turns each 3 bytes into 4 characters. 393,216 bytes give exactly 524,288 characters,
    // while 393,217 bytes would need 524,292 and are refused.
    const auto accepted = ScreenContext::screenshotPayload(std::vector<uint8_t>(393'216, 0xAB));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->data.size(), 524'288u);  // the contract's limit for screenshot data
    EXPECT_EQ(ScreenContext::screenshotPayload(std::vector<uint8_t>(393'217, 0xAB)), std::nullopt);
}

TEST(ScreenContextTest, CancellationBeforeDuringAndAfter) {
    {
        ScreenScene scene;
        // Cancelled before the call, read returns before it reads the window list.
        ScreenContextCancellation token;
        token.cancel();
        EXPECT_EQ(ScreenContext::read(scene.platform, scene.target, token), std::nullopt);
        EXPECT_EQ(scene.screen.windowListReads(), 0u);
    }
    {
        // Cancelled while the shareable windows are awaited: the wait notices within one slice.
        ScreenScene scene;
        // Held completions keep the shareable-content answer from arriving, so the read stays
        // parked in its wait.
        scene.screen.holdCompletions(true);
        ScreenContextCancellation token;
        auto reading =
            std::async(std::launch::async, [&] { return ScreenContext::read(scene.platform, scene.target, token); });
        while (scene.screen.heldCompletions() == 0) std::this_thread::yield();
        token.cancel();
        // The reader may look at its token just before the cancel and only then begin a slice,
        // so the clock moves on a slice at a time until it returns; the steps stay far below
        // the read's own deadline, so only the cancel can end it.
        for (int slice = 0; slice < 30 && reading.wait_for(100ms) != std::future_status::ready; ++slice) {
            scene.clock->advance(20ms);
        }
        // A zero wait: the read must already have returned within the slices above.
        ASSERT_EQ(reading.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(reading.get(), std::nullopt);
        scene.screen.releaseHeld();  // a completion after giving up is dropped
    }
    {
        // A token cancelled after the read changes nothing and finds no handler left behind.
        ScreenScene scene;
        ScreenContextCancellation token;
        // An uncancelled token lets the read return text; cancelling afterwards only sets the
        // flag.
        EXPECT_TRUE(ScreenContext::read(scene.platform, scene.target, token));
        token.cancel();
        EXPECT_TRUE(token.isCancelled());
    }
}

}  // namespace
}  // namespace norvel2
