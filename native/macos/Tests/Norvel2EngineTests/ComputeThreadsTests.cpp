#include "Norvel2Engine/ComputeThreads.h"
#include "Norvel2Platform/Process/UsableProcessors.h"
#include "RestrictedProcessors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

using namespace norvel2;

// The Sibilo pipeline and the Parakeet recogniser take the count they are given; otherwise they
// take the processors the process may use, but no more than four.
TEST(ComputeThreadsTest, RequestedCountOrUpToFourUsableProcessors) {
    EXPECT_EQ(computeThreadCount(3), 3);
    EXPECT_EQ(computeThreadCount(16), 16);
    test::onThreadWithProcessors(1, [] {
        EXPECT_EQ(computeThreadCount(0), 1);
        EXPECT_EQ(computeThreadCount(-2), 1);
    });
    const std::size_t allowed = test::allowedProcessors().size();
    for (std::size_t count = 2; count <= allowed && count <= 6; ++count) {
        test::onThreadWithProcessors(count, [count] {
            // A CPU quota can leave the process fewer processors than its mask holds.
            const unsigned usable = usableProcessorCount();
            ASSERT_LE(usable, count);
            EXPECT_EQ(computeThreadCount(0), static_cast<int>(std::min(usable, 4u))) << count;
        });
    }
}
