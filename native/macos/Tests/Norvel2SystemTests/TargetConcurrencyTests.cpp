/*
 * Checks that copies of a CapturedTarget can be made, and their process identity checked, on four
 * threads while the main thread keeps capturing, resolving and releasing another session's
 * targets. The readers share a stop flag and count how often the copied identity still matches a
 * live process. The registry itself is called only from the main thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Norvel2System/Targets/TargetRegistry.h"
#include "TargetTestDesktop.h"

namespace norvel2 {
namespace {

// Browser and screen readers take copies of a captured target to their own threads and check
// the process there, while the main thread goes on capturing, releasing and resolving.
TEST(TargetConcurrencyTest, TargetCopiesAndIdentityChecksOnOtherThreads) {
    TargetTestDesktop desk;
    auto app = desk.launch("Notizen", "Hallo");
    TargetRegistry registry(desk.platform(), desk.applications->addProcess());
    TargetCaptureOptions options;
    options.captureInputField = true;
    auto capture = registry.capture("s1", options);
    ASSERT_TRUE(capture.target.has_value());

    std::atomic<bool> stop{false};
    std::atomic<int> sameProcess{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        // Each reader captures its own copy of the first target, so no thread reads capture.target
        // while the others run.
        readers.emplace_back([&, target = *capture.target] {
            do {
                CapturedTarget copy = target;
                auto now = TargetIdentity::running(*desk.applications, copy.identity.pid);
                if (now == copy.identity && processExists(*desk.applications, copy.identity.pid)) ++sameProcess;
                if (copy.element) {
                    pid_t owner = 0;
                    desk.accessibility->pid(*copy.element, owner);
                }
            } while (!stop.load());
        });
    }
    for (int round = 0; round < 200; ++round) {
        auto next = registry.capture("s2", options);
        ASSERT_TRUE(next.handle.has_value());
        EXPECT_TRUE(registry.resolve(*next.handle, "s2").has_value());
        registry.release("s2");
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    // Each do-while body runs at least once per thread, and the app stays running, so four readers
    // give at least 4.
    EXPECT_GE(sameProcess.load(), 4);
    EXPECT_EQ(registry.blocked(*capture.target), std::nullopt);
    (void)app;
}

}  // namespace
}  // namespace norvel2
