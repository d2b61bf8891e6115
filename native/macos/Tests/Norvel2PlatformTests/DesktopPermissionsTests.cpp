/*
 * Tests the simulated desktop's permission answers. The driver's setters change what Permissions
 * and the accessibility object report at their next call, and prompts return at once with the
 * current state. A decided microphone status answers the request callback before
 * requestMicrophoneAccess returns. An undecided one holds the callback until
 * answerMicrophonePrompt, which runs it on the answering thread and records the choice.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DesktopDriver.h"

namespace norvel2 {
namespace {

using test::DesktopDriver;
using test::simulatedDesktopDriver;

TEST(DesktopPermissionsTest, ChangesWhileRunningAreSeenAtTheNextCall) {
    DesktopDriver desktop = simulatedDesktopDriver();
    Permissions& permissions = *desktop.permissions;
    // A fresh simulated driver starts with every permission granted.
    EXPECT_TRUE(permissions.accessibilityTrusted());
    EXPECT_TRUE(permissions.screenCaptureAllowed());
    EXPECT_EQ(permissions.microphoneAuthorization(), MicrophoneAuthorization::authorized);

    desktop.setAccessibilityTrusted(false);
    desktop.setScreenCaptureAllowed(false);
    desktop.setMicrophoneAuthorization(MicrophoneAuthorization::restricted);
    EXPECT_FALSE(permissions.accessibilityTrusted());
    // The accessibility object reports the same trust as Permissions.
    EXPECT_FALSE(desktop.accessibility->isProcessTrusted());
    EXPECT_FALSE(permissions.screenCaptureAllowed());
    EXPECT_EQ(permissions.microphoneAuthorization(), MicrophoneAuthorization::restricted);

    desktop.setAccessibilityTrusted(true);
    EXPECT_TRUE(permissions.accessibilityTrusted());
    EXPECT_TRUE(desktop.accessibility->isProcessTrusted());
}

TEST(DesktopPermissionsTest, PromptsDoNotWaitForTheUser) {
    DesktopDriver desktop = simulatedDesktopDriver();
    desktop.setAccessibilityTrusted(false);
    desktop.setScreenCaptureAllowed(false);
    // With access withdrawn, prompting returns false immediately instead of blocking for a user.
    EXPECT_FALSE(desktop.permissions->promptForAccessibility());
    EXPECT_FALSE(desktop.accessibility->isProcessTrustedWithPrompt(true));
    EXPECT_FALSE(desktop.permissions->requestScreenCapture());
}

TEST(DesktopPermissionsTest, DecidedMicrophoneAnswersAtOnce) {
    DesktopDriver desktop = simulatedDesktopDriver();
    // Each pair maps a status to the expected answer; restricted is a refusal just like denied.
    for (auto [status, expected] :
         {std::pair{MicrophoneAuthorization::authorized, true}, std::pair{MicrophoneAuthorization::denied, false},
          std::pair{MicrophoneAuthorization::restricted, false}}) {
        desktop.setMicrophoneAuthorization(status);
        std::optional<bool> answer;
        desktop.permissions->requestMicrophoneAccess([&](bool granted) { answer = granted; });
        // Checked right after the call, so the callback must already have run on this thread.
        EXPECT_EQ(answer, expected);
    }
}

TEST(DesktopPermissionsConcurrencyTest, UndecidedMicrophoneAnswersOnTheUsersThreadAfterTheChoice) {
    DesktopDriver desktop = simulatedDesktopDriver();
    desktop.setMicrophoneAuthorization(MicrophoneAuthorization::notDetermined);
    // Atomics because the callback runs on the answering thread, not here.
    std::atomic<int> calls{0};
    std::atomic<bool> granted{false};
    std::thread::id where;
    desktop.permissions->requestMicrophoneAccess([&](bool answer) {
        where = std::this_thread::get_id();
        granted = answer;
        ++calls;
    });
    // No call and no change of status until someone answers the prompt.
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(desktop.permissions->microphoneAuthorization(), MicrophoneAuthorization::notDetermined);
    std::thread::id user;
    std::thread answering([&] {
        user = std::this_thread::get_id();
        // Answering here runs the waiting callback on this thread.
        desktop.answerMicrophonePrompt(true);
    });
    answering.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(granted.load());
    // The callback ran on the thread that answered the prompt.
    EXPECT_EQ(where, user);
    EXPECT_EQ(desktop.permissions->microphoneAuthorization(), MicrophoneAuthorization::authorized);
}

}  // namespace
}  // namespace norvel2
