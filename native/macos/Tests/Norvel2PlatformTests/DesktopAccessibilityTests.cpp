/*
 * Exercises the Accessibility interface on the simulated desktop: each test launches an
 * application, gives it a focused text field with addFocusedField, then reads and writes
 * attributes and checks the AXError and values that come back. Timing checks read desktop.clock, a
 * ManualClock, just before and after one call, so an injected latency or a messaging timeout shows
 * as an exact nanosecond difference. The fixture builds a fresh driver for each test, so launched
 * processes, injected faults and trust state do not carry from one test to the next. The
 * concurrency test is a plain TEST and builds its own driver.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "DesktopDriver.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using test::DesktopDriver;
using test::simulatedDesktopDriver;

class DesktopAccessibilityTest : public ::testing::Test {
protected:
    // Members initialize in declaration order, so desktop must stay above ax, which dereferences
    // desktop.accessibility.
    DesktopDriver desktop = simulatedDesktopDriver();
    Accessibility& ax = *desktop.accessibility;

    // Each call makes a new read of the application's focusedUIElement, so two calls give two
    // element objects that the tests compare with ==. It uses EXPECT_* because gtest's ASSERT_*
    // macros only work in functions returning void.
    AXElement focusedOf(pid_t pid) {
        auto result = ax.copyAttributeValue(ax.applicationElement(pid), ax::focusedUIElement);
        EXPECT_EQ(result.error, AXError::success);
        EXPECT_TRUE(result.element());
        return *result.element();
    }
};

TEST_F(DesktopAccessibilityTest, FocusedElementReadsCompareEqualAndReportTheirProcess) {
    pid_t editor = desktop.launchApplication("Editor");
    AXElement field = desktop.addFocusedField(editor);
    AXElement first = focusedOf(editor);
    AXElement second = focusedOf(editor);
    // Two separate reads of the focus compare equal to each other and to the element
    // addFocusedField returned, while the application element is a different element that still
    // equals itself across calls.
    EXPECT_TRUE(first == second);
    EXPECT_TRUE(first == field);
    EXPECT_FALSE(first == ax.applicationElement(editor));
    EXPECT_TRUE(ax.applicationElement(editor) == ax.applicationElement(editor));
    // pid is an out-parameter that ax.pid fills with the owning process.
    pid_t pid = 0;
    EXPECT_EQ(ax.pid(first, pid), AXError::success);
    EXPECT_EQ(pid, editor);
    auto focused = ax.copyAttributeValue(first, ax::focused);
    ASSERT_TRUE(focused.ok());
    // The focused attribute holds the bool alternative of the value variant; std::get throws
    // std::bad_variant_access if another alternative is held.
    EXPECT_EQ(std::get<bool>(focused.value), true);
}

TEST_F(DesktopAccessibilityTest, InjectedErrorComesBackAfterItsLatencyOnTheManualClock) {
    pid_t editor = desktop.launchApplication("Editor");
    AXElement field = desktop.addFocusedField(editor);
    struct Case {
        AXError error;
        std::chrono::nanoseconds latency;
    };
    // Every case injects a new fault on the same subrole attribute and expects that case's error,
    // so a later injection takes the place of the earlier one; the 0 ms case expects the clock not
    // to move at all.
    for (const Case& c : {Case{AXError::cannotComplete, 50ms}, Case{AXError::noValue, 0ms},
                          Case{AXError::attributeUnsupported, 20ms}, Case{AXError::failure, 99ms}}) {
        desktop.injectAttributeError(field, ax::subrole, c.error, c.latency);
        // Taken right before the read, so the difference is the latency alone, for example 50ms
        // gives 50'000'000 ns.
        uint64_t before = desktop.clock->uptimeNanoseconds();
        auto result = ax.copyAttributeValue(field, ax::subrole);
        EXPECT_EQ(code(result.error), code(c.error));
        EXPECT_EQ(desktop.clock->uptimeNanoseconds() - before, static_cast<uint64_t>(c.latency.count()));
    }
    // Other attributes are untouched and take no time.
    uint64_t before = desktop.clock->uptimeNanoseconds();
    EXPECT_TRUE(ax.copyAttributeValue(field, ax::value).ok());
    EXPECT_EQ(desktop.clock->uptimeNanoseconds(), before);
}

TEST_F(DesktopAccessibilityTest, LatencyPastTheMessagingTimeoutGivesCannotCompleteAtTheTimeout) {
    pid_t editor = desktop.launchApplication("Editor");
    AXElement field = desktop.addFocusedField(editor);
    // The injected error is success, so the read would succeed, but only after 300 ms.
    desktop.injectAttributeError(field, ax::value, AXError::success, 300ms);
    AXElement timed = focusedOf(editor);
    // The timeout is in seconds: 0.1 becomes the 100'000'000 ns the check expects, and it is
    // shorter than the 300 ms latency, so the read ends at the timeout with cannotComplete.
    ASSERT_EQ(ax.setMessagingTimeout(timed, 0.1), AXError::success);
    uint64_t before = desktop.clock->uptimeNanoseconds();
    auto result = ax.copyAttributeValue(timed, ax::value);
    EXPECT_EQ(result.error, AXError::cannotComplete);
    EXPECT_EQ(desktop.clock->uptimeNanoseconds() - before, 100'000'000u);
    // The timeout belongs to that element object; another read waits the full latency.
    AXElement other = focusedOf(editor);
    before = desktop.clock->uptimeNanoseconds();
    result = ax.copyAttributeValue(other, ax::value);
    EXPECT_EQ(result.error, AXError::success);
    // Without a timeout on this element the read waits the full 300 ms and the injected success
    // comes through.
    EXPECT_EQ(desktop.clock->uptimeNanoseconds() - before, 300'000'000u);
}

// Lengths and ranges count UTF-16 units: in "a😀c" the emoji is a surrogate pair, so the text is 4
// units and the range {1, 2} (location 1, length 2) covers just the emoji.
TEST_F(DesktopAccessibilityTest, SelectedTextWriteReplacesTheSelectionInUtf16Units) {
    pid_t editor = desktop.launchApplication("Editor");
    AXElement field = desktop.addFocusedField(editor);
    ASSERT_EQ(ax.setAttributeValue(field, ax::value, std::string("a😀c")), AXError::success);
    auto count = ax.copyAttributeValue(field, ax::numberOfCharacters);
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(std::get<int64_t>(count.value), 4);  // the emoji is two units
    ASSERT_EQ(ax.setAttributeValue(field, ax::selectedTextRange, AXRange{1, 2}), AXError::success);
    EXPECT_EQ(*ax.copyAttributeValue(field, ax::selectedText).text(), "😀");
    bool settable = false;
    ASSERT_EQ(ax.isAttributeSettable(field, ax::selectedText, settable), AXError::success);
    EXPECT_TRUE(settable);
    // Writing selectedText replaces the selected 2 units with "bb", giving "abbc", and leaves an
    // empty selection after the inserted text, at 1 + 2 = 3.
    ASSERT_EQ(ax.setAttributeValue(field, ax::selectedText, std::string("bb")), AXError::success);
    EXPECT_EQ(*ax.copyAttributeValue(field, ax::value).text(), "abbc");
    EXPECT_EQ(*ax.copyAttributeValue(field, ax::selectedTextRange).range(), (AXRange{3, 0}));
    auto part = ax.copyParameterizedAttributeValue(field, ax::stringForRange, AXRange{1, 2});
    EXPECT_EQ(*part.text(), "bb");
    // The range {3, 5} would end at unit 8, past the 4 units of "abbc", so the read is refused
    // with illegalArgument rather than cut short.
    EXPECT_EQ(ax.copyParameterizedAttributeValue(field, ax::stringForRange, AXRange{3, 5}).error,
              AXError::illegalArgument);
    EXPECT_EQ(ax.copyAttributeValue(field, "AXNoSuchAttribute").error, AXError::attributeUnsupported);
}

TEST_F(DesktopAccessibilityTest, ElementsOfAnEndedOrReplacedProcessNoLongerAnswer) {
    pid_t editor = desktop.launchApplication("Editor");
    AXElement field = desktop.addFocusedField(editor);
    // The pid stays the same, but the field belonged to the old process, so it answers
    // invalidUIElement.
    desktop.relaunchApplication(editor);
    EXPECT_EQ(ax.copyAttributeValue(field, ax::value).error, AXError::invalidUIElement);
    // The new process has its own (empty) tree.
    EXPECT_EQ(ax.copyAttributeValue(ax.applicationElement(editor), ax::focusedUIElement).error, AXError::noValue);
    desktop.quitApplication(editor);
    // Once the process has quit, even its application element fails, with cannotComplete rather
    // than noValue.
    EXPECT_EQ(ax.copyAttributeValue(ax.applicationElement(editor), ax::focusedUIElement).error,
              AXError::cannotComplete);
}

TEST_F(DesktopAccessibilityTest, TrustRevokedWhileRunningIsSeenAtTheNextCall) {
    pid_t editor = desktop.launchApplication("Editor");
    AXElement field = desktop.addFocusedField(editor);
    EXPECT_TRUE(ax.isProcessTrusted());
    desktop.setAccessibilityTrusted(false);
    EXPECT_FALSE(ax.isProcessTrusted());
    // Revoking trust makes both reads and writes fail with apiDisabled on the next call, with no
    // need to fetch the elements again.
    EXPECT_EQ(ax.copyAttributeValue(field, ax::value).error, AXError::apiDisabled);
    EXPECT_EQ(ax.setAttributeValue(field, ax::selectedText, std::string("x")), AXError::apiDisabled);
    desktop.setAccessibilityTrusted(true);
    // With trust restored, the same field element answers again, so an element outlives a change
    // of trust.
    EXPECT_TRUE(ax.copyAttributeValue(field, ax::value).ok());
}

TEST(DesktopAccessibilityConcurrencyTest, ReadsFromManyThreadsWhileTheClockAdvances) {
    DesktopDriver desktop = simulatedDesktopDriver();
    pid_t editor = desktop.launchApplication("Editor");
    AXElement field = desktop.addFocusedField(editor);
    desktop.injectAttributeError(field, ax::subrole, AXError::noValue, 1ms);
    std::vector<std::thread> readers;
    // Atomic because four reader threads increment it at once.
    std::atomic<int> right{0};
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                auto element = desktop.accessibility->copyAttributeValue(
                    desktop.accessibility->applicationElement(editor), ax::focusedUIElement);
                // A round counts only when the focus read gives back the field and the subrole
                // read comes back with the injected noValue.
                if (element.element() && *element.element() == field &&
                    desktop.accessibility->copyAttributeValue(field, ax::subrole).error == AXError::noValue) {
                    ++right;
                }
            }
        });
    }
    for (auto& reader : readers) reader.join();
    // 4 threads times 100 rounds: every round must succeed.
    EXPECT_EQ(right.load(), 400);
    // The lower bound is 1'000'000'000 ns plus 400 subrole reads at 1 ms of injected latency each.
    EXPECT_GE(desktop.clock->uptimeNanoseconds(), 1'000'000'000u + 400'000'000u);
}

}  // namespace
}  // namespace norvel2
