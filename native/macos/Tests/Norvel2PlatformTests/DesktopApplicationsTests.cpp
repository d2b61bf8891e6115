/*
 * Checks the Applications interface on the simulated desktop: which application is in front and
 * how activation changes it, process records and probes across a relaunch under the same pid and a
 * quit, activation that waits on the manual clock, and wake observers that last only while their
 * token does. Each test drives the outside world through the DesktopDriver lambdas and then
 * queries apps.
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

class DesktopApplicationsTest : public ::testing::Test {
protected:
    DesktopDriver desktop = simulatedDesktopDriver();
    // Declared after desktop because it dereferences desktop.applications, and members initialize
    // in declaration order.
    Applications& apps = *desktop.applications;
};

TEST_F(DesktopApplicationsTest, FrontApplicationAndActivation) {
    pid_t first = desktop.launchApplication("First");
    pid_t second = desktop.launchApplication("Second");
    ASSERT_TRUE(apps.frontmostApplication());
    // The application launched last comes up in front.
    EXPECT_EQ(apps.frontmostApplication()->processIdentifier, second);
    EXPECT_EQ(apps.frontmostApplication()->localizedName, "Second");
    EXPECT_TRUE(apps.activate(first));
    EXPECT_EQ(apps.frontmostApplication()->processIdentifier, first);
    // Quitting the front application brings back the one before it.
    desktop.quitApplication(first);
    EXPECT_EQ(apps.frontmostApplication()->processIdentifier, second);
    // A quit process can no longer be activated and has no running record.
    EXPECT_FALSE(apps.activate(first));
    EXPECT_EQ(apps.runningApplication(first), std::nullopt);
    // The bundle identifier is "com.example." followed by the launch name, as
    // simulatedDesktopDriver builds it.
    EXPECT_EQ(apps.runningApplications("com.example.Second").size(), 1u);
}

TEST_F(DesktopApplicationsTest, ReusedPidHasANewStartTime) {
    pid_t editor = desktop.launchApplication("Editor");
    auto before = apps.processRecord(editor);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->pid, editor);
    EXPECT_EQ(apps.probeProcess(editor), ProcessProbe::exists);
    desktop.relaunchApplication(editor);
    auto after = apps.processRecord(editor);
    ASSERT_TRUE(after);
    // Comparing the pair makes a change in either the seconds or the microseconds count; the pid
    // alone does not tell the old process from the new one.
    EXPECT_NE(std::make_pair(before->startSeconds, before->startMicroseconds),
              std::make_pair(after->startSeconds, after->startMicroseconds));
    desktop.quitApplication(editor);
    EXPECT_EQ(apps.processRecord(editor), std::nullopt);
    EXPECT_EQ(apps.probeProcess(editor), ProcessProbe::noSuchProcess);
    // pid 0 is probed as no such process.
    EXPECT_EQ(apps.probeProcess(0), ProcessProbe::noSuchProcess);
    EXPECT_TRUE(apps.processRecord(apps.currentProcessIdentifier()));
}

TEST_F(DesktopApplicationsTest, ActivationTakesEffectWhenTheApplicationComesForward) {
    pid_t target = desktop.launchApplication("Target");
    pid_t other = desktop.launchApplication("Other");
    desktop.setActivationDelay(target, 30ms);
    // activate succeeds at once, yet the front application stays as it was until the 30 ms delay
    // has passed on the desktop's clock.
    EXPECT_TRUE(apps.activate(target));
    EXPECT_EQ(apps.frontmostApplication()->processIdentifier, other);
    desktop.clock->advance(29ms);
    EXPECT_EQ(apps.frontmostApplication()->processIdentifier, other);
    // 29 ms plus 1 ms reaches the full 30 ms, the first point where the target is in front.
    desktop.clock->advance(1ms);
    EXPECT_EQ(apps.frontmostApplication()->processIdentifier, target);
}

TEST(DesktopApplicationsConcurrencyTest, WakeObserversRunOnTheDeliveringThreadWhileTheirTokenLives) {
    auto desktop = simulatedDesktopDriver();
    std::atomic<int> calls{0};
    std::thread::id where;
    auto token = desktop.applications->observeWake([&] {
        where = std::this_thread::get_id();
        ++calls;
    });
    std::thread::id deliverer;
    std::thread wake([&] {
        deliverer = std::this_thread::get_id();
        // The wake is delivered on this thread, so the observer must record this thread's id.
        desktop.machineWakes();
    });
    wake.join();
    EXPECT_EQ(calls.load(), 1);
    // Reading where is ordered after the write inside the callback by the join above.
    EXPECT_EQ(where, deliverer);
    token.reset();
    // After the token is released, a wake no longer reaches the callback, so the count stays at 1.
    desktop.machineWakes();
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace norvel2
