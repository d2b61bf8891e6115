/*
 * Exercises PasteService across threads. A reader thread reserves pastes and marks cancellations
 * while the main loop, run on the test thread, performs the pastes, and a simulated target reads
 * the pasteboard on a thread of its own. runMainUntil stands in for the main thread, draining due
 * work on the manual-clock loop with a real-time cap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "PasteTestDesktop.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using test::PasteTestDesktop;

// Runs the main loop on this thread until `done` or a real-time deadline.
bool runMainUntil(PasteTestDesktop& d, const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    // The cap uses the steady clock because runDue never moves the manual clock; without it a hang
    // would spin forever.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        d.driver.runDue();
        std::this_thread::yield();
    }
    return true;
}

TEST(PasteServiceConcurrencyTest, ReaderThreadReservesAndCancelsWhileTheMainThreadPastes) {
    PasteTestDesktop d;
    constexpr int kPastes = 200;
    std::atomic<int> handled{0};
    std::thread reader([&] {
        for (int i = 0; i < kPastes; ++i) {
            const std::string id = "p" + std::to_string(i);
            const std::string session = "s" + std::to_string(i);
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            // reserve refuses while an earlier paste is still held, so this spins until the
            // main-loop block for the previous paste has released its session. At the 20 s cap the
            // thread just returns and the main wait times out.
            while (!d.service->reserve(id, session)) {
                if (std::chrono::steady_clock::now() > deadline) return;
                std::this_thread::yield();
            }
            // Odd-numbered pastes are cancelled before they run and report "cancelled"; even ones
            // go to a handle that does not exist and report "targetUnreachable".
            if (i % 2 == 1) d.service->markCancelled(id);
            // id and session are captured by value because the loop builds new strings before the
            // block runs.
            d.driver.loop.async([&d, &handled, id, session] {
                auto r = d.request(id, "x", "no-such-handle", session);
                d.service->paste(r);
                d.service->release(session);
                ++handled;
            });
        }
    });
    const bool finished = runMainUntil(d, [&] { return handled.load() == kPastes; });
    reader.join();
    ASSERT_TRUE(finished);
    std::set<std::string> reported;
    for (int i = 0; i < kPastes; ++i) {
        const std::string id = "p" + std::to_string(i);
        const auto reports = d.reports(id);
        ASSERT_EQ(reports.size(), 1u) << id;
        EXPECT_EQ(reports[0].payload["reason"], i % 2 == 1 ? "cancelled" : "targetUnreachable") << id;
    }
    // Once every session has been released, no reservation is left.
    EXPECT_EQ(d.service->pendingCount(), 0u);
}

TEST(PasteServiceConcurrencyTest, TheTargetReadsTheLentTextOnItsOwnThread) {
    PasteTestDesktop d;
    d.copyUserText("Meins");
    d.automation->setPermission(SimulatedAutomation::systemEventsBundleID, SimulatedAutomation::Permission::granted);
    std::thread target;
    std::atomic<bool> readDone{false};
    // System Events hands the key stroke to the target, which reads the pasteboard on its own thread.
    d.automation->setHandler(SimulatedAutomation::systemEventsBundleID, [&](const std::string&) {
        target = std::thread([&] {
            d.pasteboard->readStringAsApplication(d.editor.pid);
            readDone = true;
        });
        return AutomationResult::error(kAutomationTimedOut);
    });
    auto r = d.request("p1", "Welt", d.capture());
    r.useAppleScript = true;
    // The attempt's read wait slices on the manual clock; give the thread real time to read.
    const PasteLoop realWait{d.driver.loop, [&](std::chrono::nanoseconds s) {
                                 if (!readDone) std::this_thread::sleep_for(1ms);
                                 d.driver.slice(s);
                             }};
    // A second service with this wait loop and no diagnostics callback; it shares the registry,
    // sink and clipboard with the desktop's own service.
    auto service =
        std::make_shared<PasteService>(d.registry, d.sink, d.clipboard, PasteDesktop{d.automation, {}}, realWait);
    ASSERT_TRUE(service->reserve("p1", "s1"));
    service->paste(r);
    // Joined before the checks so the thread's read is finished.
    target.join();
    ASSERT_EQ(d.reports("p1").size(), 1u);
    // 600 ms lets the clipboard give-back fire, so the user's "Meins" returns.
    d.driver.advance(600ms);
    EXPECT_EQ(d.clipboardText(), "Meins");
}

}  // namespace
}  // namespace norvel2
