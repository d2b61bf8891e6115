// The main of every GoogleTest program of ours, holding two rules for all of them:
// - GoogleTest skips the tests of a suite whose SetUpTestSuite failed (an assertion or an
//   exception), and CTest counts a skipped test as passed, so a broken set-up would leave a
//   green run that tested nothing. Each such test fails instead, with the set-up's messages.
// - A parameterized test names its cases with a name generator: its name is its CTest name, and
//   "/0", "/1" say nothing in a list of results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace {

bool endsInCaseNumber(const std::string& name) {
    const auto slash = name.rfind('/');
    return slash != std::string::npos && slash + 1 < name.size() &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(slash) + 1, name.end(),
                       [](unsigned char c) { return std::isdigit(c); });
}

class TestRules : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& test) override {
        if ((test.value_param() && endsInCaseNumber(test.name())) ||
            (test.type_param() && endsInCaseNumber(test.test_suite_name()))) {
            ADD_FAILURE() << "A parameterized test's cases need names: give its instantiation a name generator.";
        }
        const testing::TestSuite* suite = testing::UnitTest::GetInstance()->current_test_suite();
        if (suite == nullptr || !suite->ad_hoc_test_result().Failed()) return;
        const testing::TestResult& result = suite->ad_hoc_test_result();
        std::string messages;
        for (int i = 0; i < result.total_part_count(); ++i) {
            const testing::TestPartResult& part = result.GetTestPartResult(i);
            if (part.failed()) messages += std::string("\n  ") + part.message();
        }
        ADD_FAILURE() << "The suite's set-up failed, so this test did not run:" << messages;
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // After the printer, whose "[ RUN ]" line then stands before the failure.
    testing::UnitTest::GetInstance()->listeners().Append(new TestRules);
    return RUN_ALL_TESTS();
}
