#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "HelperProcess.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "Norvel2Helper/TestDesktopSetup.h"
#include "PasteboardRecord.h"
#include "SystemHelperTestSupport.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

// The record is on disk as each change is made, so a helper that dies without any exit path
// still leaves what its pasteboard held.
TEST(PasteStagingProcessTest, ThePasteboardRecordOutlivesAKilledHelper) {
    const auto record = pasteboardRecordPath("killed");
    HelperProcess helper(systemHelperProgram(),
                         {.arguments = {"--typed", std::to_string(::getpid()), "x"},
                          .environment = {std::string(testPasteboardRecordVariable) + "=" + record}});
    const auto id = readHello(helper);
    ASSERT_FALSE(id.empty()) << helper.diagnostics();
    EXPECT_TRUE(PasteboardRecord::read(record).emptyAtEnd());

    helper.send(id, "CopyText", {{"sessionId", "S"}, {"text", "Hallo Welt"}}, "copy");
    auto acked = helper.frameOfType("Ack");
    ASSERT_TRUE(acked) << helper.diagnostics();
    ::kill(helper.pid(), SIGKILL);
    EXPECT_EQ(helper.waitExit(), 128 + SIGKILL);

    const auto kept = PasteboardRecord::read(record);
    EXPECT_EQ(kept.textAtEnd(), "Hallo Welt");
    ASSERT_TRUE(kept.last());
    EXPECT_TRUE(kept.last()->own);
    EXPECT_EQ(kept.last()->writer, helper.pid());
}

TEST(PasteStagingProcessTest, AnExistingRecordFileIsNeverTakenOver) {
    const auto record = pasteboardRecordPath("taken");
    { std::ofstream(record) << "someone else's file\n"; }
    HelperProcess helper(systemHelperProgram(),
                         {.arguments = {"--typed", std::to_string(::getpid()), "x"},
                          .environment = {std::string(testPasteboardRecordVariable) + "=" + record}});
    EXPECT_EQ(helper.waitExit(), 64);
    EXPECT_NE(helper.diagnostics().find("TEST_DESKTOP_SETUP_FAILED:NORVEL2_TEST_PASTEBOARD_RECORD:"),
              std::string::npos)
        << helper.diagnostics();
    EXPECT_EQ(helper.rawOutput(), "");
    std::ifstream kept(record);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "someone else's file");
}

}  // namespace
}  // namespace norvel2::test
