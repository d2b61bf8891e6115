#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2System/Paste/AppleScriptPaste.h"
#include "Norvel2System/Paste/ClipboardRestoreDeadline.h"
#include "Norvel2System/Paste/PasteTypes.h"

namespace norvel2 {
namespace {

// Steps written as a compact pattern: "T" for a Tab, other pieces for text.
std::vector<std::string> pattern(const std::optional<std::vector<TypingStep>>& steps) {
    std::vector<std::string> out;
    for (const auto& s : *steps) out.push_back(s.kind == TypingStep::Kind::tab ? "T" : "'" + s.text + "'");
    return out;
}

TEST(PasteStepsTest, TypingStepsSplitAtTheTabMarker) {
    using P = std::vector<std::string>;
    EXPECT_FALSE(typingSteps("no marker"));
    EXPECT_FALSE(typingSteps(""));
    EXPECT_FALSE(typingSteps("{{TAB}"));
    EXPECT_EQ(pattern(typingSteps("Name{{TAB}}Vorname")), (P{"'Name'", "T", "'Vorname'"}));
    EXPECT_EQ(pattern(typingSteps("{{TAB}}")), (P{"T"}));
    EXPECT_EQ(pattern(typingSteps("a{{TAB}}{{TAB}}b")), (P{"'a'", "T", "T", "'b'"}));
    EXPECT_EQ(pattern(typingSteps("{{TAB}}x")), (P{"T", "'x'"}));
    EXPECT_EQ(pattern(typingSteps("x{{TAB}}")), (P{"'x'", "T"}));
    EXPECT_EQ(pattern(typingSteps("{{{TAB}}}")), (P{"'{'", "T", "'}'"}));
}

TEST(PasteStepsTest, ScriptedPasteHasItsEightLines) {
    EXPECT_EQ(AppleScriptPaste::script(4242),
              "with timeout of 1 seconds\n"
              "    tell application id \"com.apple.systemevents\"\n"
              "        set frontProcess to first application process whose frontmost is true\n"
              "        if unix id of frontProcess is not 4242 then return false\n"
              "        keystroke \"v\" using command down\n"
              "        return true\n"
              "    end tell\n"
              "end timeout");
}

// An automation that answers every script with one fixed result.
struct FixedAutomation : Automation {
    AutomationResult answer;
    int runs = 0;
    AutomationResult run(const std::string&) override {
        ++runs;
        return answer;
    }
    int determinePermission(const std::string&, bool) override { return kAutomationNoError; }
};

TEST(PasteStepsTest, ScriptedPasteOutcomes) {
    using O = AppleScriptPaste::Outcome;
    const std::vector<std::pair<AutomationResult, O>> cases = {
        {AutomationResult::boolean(true), O::sent},
        {AutomationResult::boolean(false), O::notSent},
        {AutomationResult::result(AutomationValue{kDescriptorTypeBoolean, true, "true"}), O::sent},
        {AutomationResult::error(kAutomationNotPermitted), O::denied},
        {AutomationResult::error(kAutomationTimedOut), O::uncertain},
        {AutomationResult{true, true, std::nullopt, std::nullopt}, O::uncertain},
        {AutomationResult::text("true"), O::uncertain},
        {AutomationResult::result(std::nullopt), O::uncertain},
        {AutomationResult::compileFailure(), O::notSent},
    };
    for (const auto& [answer, expected] : cases) {
        FixedAutomation automation;
        automation.answer = answer;
        EXPECT_EQ(AppleScriptPaste::name(AppleScriptPaste::send(automation, 77)), AppleScriptPaste::name(expected));
    }
    FixedAutomation automation;
    automation.answer = AutomationResult::boolean(true);
    EXPECT_EQ(AppleScriptPaste::send(automation, 0), AppleScriptPaste::Outcome::notSent);
    EXPECT_EQ(automation.runs, 0);
}

std::chrono::nanoseconds secondsOf(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// A deadline of `maxDelay` seconds armed at `from` seconds on a manual clock; `at` moves the clock
// to a time in seconds.
struct ArmedDeadline {
    ArmedDeadline(double from, double maxDelay)
        : clock(static_cast<uint64_t>(from * 1e9)), deadline(clock, secondsOf(maxDelay)) {}
    bool advance(double at) {
        clock.set(static_cast<uint64_t>(at * 1e9));
        return deadline.advance();
    }
    ManualClock clock;
    ClipboardRestoreDeadline deadline;
};

// Ticks every 0.1 s from `from` up to `until`, with an optional stall; the time the deadline fires.
double firesAt(double from, double maxDelay, double stallAt = -1, double stallFor = 0) {
    ArmedDeadline deadline(from, maxDelay);
    double shift = 0;
    for (int k = 1; k < 600; ++k) {
        const double tick = from + k * 0.1 + 1e-9;
        if (stallAt >= 0 && shift == 0 && tick > stallAt) shift = stallFor;
        if (deadline.advance(tick + shift)) return tick + shift - from;
    }
    return -1;
}

TEST(PasteStepsTest, RestoreDeadlineCountsResponsiveTimeAndHasAHardCap) {
    EXPECT_NEAR(firesAt(100, 1.0), 1.0, 0.01);
    // A 0.3 s stall restarts the window: one more full second after it.
    EXPECT_NEAR(firesAt(100, 1.0, 100.45, 0.3), 0.5 + 0.3 + 1.0, 0.01);
    // A main thread that stalls at every tick never gives a full window: the hard cap holds.
    ArmedDeadline stalling(100, 1.0);
    double fired = -1;
    for (double t = 100.3; t < 200; t += 0.3) {
        if (stalling.advance(t)) {
            fired = t - 100;
            break;
        }
    }
    EXPECT_GE(fired, 11.0);
    EXPECT_LT(fired, 11.3);
}

}  // namespace
}  // namespace norvel2
