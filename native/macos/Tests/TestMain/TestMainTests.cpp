// CTest's verdict on the probe's tests under the rules of our test main: each is registered the
// way gtest_discover_tests registers every test of ours, and a real ctest runs it.
#include "Norvel2Platform/Process/ChildProcess.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace norvel2 {
namespace {

struct ProbeCase {
    std::string name;
    std::string test;  // in the probe
    std::string mode;  // NORVEL2_PROBE_SET_UP
    bool ctestPasses;
    std::string verdict;  // in ctest's line for the test
};

class TestMainRulesProcessTest : public testing::TestWithParam<ProbeCase> {};

TEST_P(TestMainRulesProcessTest, CTestGivesTheVerdict) {
    const ProbeCase& c = GetParam();
    test::TemporaryFolder folder("ctest-probe");
    test::TemporaryFolder::write(
        folder / "CTestTestfile.cmake",
        "add_test(probe [=[" NORVEL2_SUITE_SET_UP_PROBE "]=] [=[--gtest_filter=" + c.test +
            "]=] --gtest_also_run_disabled_tests)\n"
            "set_tests_properties(probe PROPERTIES SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\" "
            "ENVIRONMENT [=[NORVEL2_PROBE_SET_UP=" +
            c.mode + "]=])\n");
    const ChildProcessOutcome outcome = runChildProcess(
        {.executable = NORVEL2_CTEST, .arguments = {"--test-dir", folder.path().string()}}, std::chrono::seconds(120));
    ASSERT_TRUE(outcome.exitStatus.has_value()) << outcome.standardError;
    EXPECT_EQ(*outcome.exitStatus == 0, c.ctestPasses) << outcome.standardOutput << outcome.standardError;
    EXPECT_NE(outcome.standardOutput.find(c.verdict), std::string::npos) << outcome.standardOutput;
}

INSTANTIATE_TEST_SUITE_P(Modes, TestMainRulesProcessTest,
                         testing::Values(ProbeCase{"SetUpSucceeds", "ProbeTest.Runs", "", true, " Passed"},
                                         ProbeCase{"SetUpThrows", "ProbeTest.Runs", "throw", false, "***Failed"},
                                         ProbeCase{"SetUpAssertionFails", "ProbeTest.Runs", "fail", false, "***Failed"},
                                         ProbeCase{"UnnamedParameterCase", "Unnamed/ProbeParameterTest.Runs/0", "",
                                                   false, "***Failed"}),
                         [](const testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace norvel2
