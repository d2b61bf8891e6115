// The inference helper started short of descriptors: a start that cannot get the descriptors it
// needs before "hello" is refused with 71 and its line, never taken for a lost main process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AddressSpaceSweep.h"
#include "InferenceTestSupport.h"
#include "SanitizerBuild.h"
#include "StartRows.h"

namespace norvel2::test {
namespace {

class InferenceDescriptorCapProcessTest : public ::testing::TestWithParam<DescriptorCapRow> {};

// Every start that cannot get the descriptors it needs before "hello" is refused with 71 and
// its line; every one that said "hello" ends with 0 at the end of input.
TEST_P(InferenceDescriptorCapProcessTest, StartRefusedOrEndsWithZero) {
    if (sanitizerBuild) GTEST_SKIP() << descriptorSanitizerReason;
    ProfileFolder folder;
    const auto outcomes =
        sweepCaps({.program = inferenceProgram(),
                   .arguments =
                       [&](pid_t owner) {
                           return std::vector<std::string>{folder.audio().string(), std::to_string(owner)};
                       },
                   .limit = SweepLimit::descriptors,
                   .caps = startDescriptorCaps});
    expectRefusedStartsOrStatusZero("inference helper", SweepEnding::endOfInput, outcomes);
}

INSTANTIATE_TEST_SUITE_P(Starts, InferenceDescriptorCapProcessTest,
                         ::testing::ValuesIn(descriptorRowsOf(StartedHelper::inference)),
                         startRowName<DescriptorCapRow>);

}  // namespace
}  // namespace norvel2::test
