#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <filesystem>
#include <string>

#include "HelperProcess.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "SystemHelperTestSupport.h"
#include "TemporaryFolder.h"

namespace norvel2::test {
namespace {

// A main process that gives up on the helper at once: SIGTERM within the first few milliseconds
// after the start, while the helper may still be making its control socket. However early the
// signal comes, the helper dies of it and leaves no socket behind, so the next helper started on
// that path comes up.
TEST(EarlySignalProcessTest, ATerminationRightAfterTheStartLeavesNoControlSocket) {
    TemporaryFolder folder("early-signal");
    const std::string path = (folder / "control").string();
    constexpr int starts = 120;
    for (int i = 0; i < starts; ++i) {
        HelperProcess helper(systemHelperProgram(),
                             {.arguments = {"--typed", std::to_string(::getpid()), "x"},
                              .environment = {std::string(testDesktopControlVariable) + "=" + path}});
        // Spread over the first 6 ms after the spawn: before, during and after the socket is made.
        const timespec pause{0, static_cast<long>(i % 24) * 250'000L};
        ::nanosleep(&pause, nullptr);
        ::kill(helper.pid(), SIGTERM);
        const auto status = helper.waitExit(15s);
        ASSERT_TRUE(status) << "start " << i << ": still running; " << helper.diagnostics();
        ASSERT_EQ(*status, 128 + SIGTERM) << "start " << i << ": " << helper.diagnostics();
        ASSERT_FALSE(std::filesystem::exists(path)) << "start " << i << ": the control socket was left behind";
    }

    HelperProcess next(systemHelperProgram(), {.arguments = {"--typed", std::to_string(::getpid()), "x"},
                                               .environment = {std::string(testDesktopControlVariable) + "=" + path}});
    EXPECT_FALSE(readHello(next).empty()) << next.diagnostics();
    next.closeInput();
    EXPECT_EQ(next.waitExit(15s), 0);
}

}  // namespace
}  // namespace norvel2::test
