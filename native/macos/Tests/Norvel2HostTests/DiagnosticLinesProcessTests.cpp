// Both helpers with a main process that reads their frames but has stopped reading standard
// error: a flood of diagnostic lines, far past what the helper keeps for that reader, neither
// stops the helper nor vanishes unnoticed. Once standard error is read again, the lines kept
// arrive, and one line says how many were dropped.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "HelperProcess.h"
#include "InferenceTestSupport.h"
#include "Norvel2Host/DiagnosticLines.h"
#include "SystemHelperTestSupport.h"

namespace norvel2::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct HelperRow {
    const char* name;
    bool inference;
    const char* invalidLine;  // what each frame that is no JSON writes
};

void PrintTo(const HelperRow& row, std::ostream* out) { *out << row.name; }

class DroppedDiagnosticLinesProcessTest : public ::testing::TestWithParam<HelperRow> {};

TEST_P(DroppedDiagnosticLinesProcessTest, CountedOnceStandardErrorIsReadAgain) {
    const HelperRow& row = GetParam();
    const ProfileFolder folder;
    const std::string self = std::to_string(::getpid());
    HelperProcess helper(row.inference ? inferenceProgram() : systemHelperProgram(),
                         {.arguments = row.inference ? std::vector<std::string>{folder.audio().string(), self}
                                                     : std::vector<std::string>{"--typed", self, "x"},
                          .smallError = true,
                          .fillableError = true});
    const auto id = readHello(helper);
    ASSERT_FALSE(id.empty()) << helper.diagnostics();
    helper.fillError();

    // Lines for the bound and ten thousand more: those past it cannot be kept.
    const std::size_t lineBytes = std::string(row.invalidLine).size() + 1;
    const std::size_t frames = DiagnosticLines::defaultMaximumBytes / lineBytes + 10'000;
    std::string flood;
    flood.reserve(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) flood += "x\n";
    const auto start = Clock::now();
    ASSERT_TRUE(helper.sendRawWithin(flood, 20s)) << "the helper stopped reading its input";
    helper.send(id, "Ping", {{"sequence", 1}}, "ping");
    const auto ping = helper.frameOfType("Ping", 20s);
    ASSERT_TRUE(ping) << "no answer to a Ping after " << frames << " invalid frames";
    EXPECT_EQ((*ping)["requestId"], "ping");
    RecordProperty("invalidFrames", std::to_string(frames));
    RecordProperty("invalidFramesMs",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));

    helper.resumeReadingError();
    const auto notice = helper.diagnosticStartingWith("DIAGNOSTIC_LINES_DROPPED:", 20s);
    ASSERT_TRUE(notice) << helper.diagnostics().size() << " bytes of lines, none saying what was dropped";
    const uint64_t dropped = std::stoull(notice->substr(notice->find(':') + 1));
    EXPECT_GT(dropped, 0u);
    // Every line is either there or counted.
    const std::string& lines = helper.diagnostics();
    const std::string shown = std::string(row.invalidLine) + "\n";
    std::size_t kept = 0;
    for (std::size_t at = 0; (at = lines.find(shown, at)) != std::string::npos; at += shown.size()) ++kept;
    EXPECT_EQ(kept + dropped, frames) << *notice;
    // It stands where the dropped lines would have: after every line kept.
    EXPECT_EQ(lines.find(shown, lines.find(*notice)), std::string::npos) << "a line kept after the notice";
    RecordProperty("droppedLines", std::to_string(dropped));

    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Helpers, DroppedDiagnosticLinesProcessTest,
                         ::testing::Values(HelperRow{"SystemHelper", false, "INVALID_TYPED_FRAME"},
                                           HelperRow{"InferenceHelper", true, "INVALID_FRAME"}),
                         [](const ::testing::TestParamInfo<HelperRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvel2::test
