// A GoogleTest program for TestMainTests: ProbeTest's set-up fails or skips when the
// environment asks for it (NORVEL2_PROBE_SET_UP=throw or fail), and ProbeParameterTest's
// cases have no names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

class ProbeTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* how = std::getenv("NORVEL2_PROBE_SET_UP");
        const std::string mode = how ? how : "";
        if (mode == "throw") throw std::runtime_error("the probe's set-up threw");
        if (mode == "fail") FAIL() << "the probe's set-up failed";
    }
};

TEST_F(ProbeTest, Runs) { SUCCEED(); }

class ProbeParameterTest : public testing::TestWithParam<int> {};

TEST_P(ProbeParameterTest, Runs) { SUCCEED(); }

INSTANTIATE_TEST_SUITE_P(Unnamed, ProbeParameterTest, testing::Values(1));

}  // namespace
