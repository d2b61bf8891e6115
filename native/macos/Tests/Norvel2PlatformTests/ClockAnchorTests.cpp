#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "Norvel2Platform/Dispatch/ClockAnchor.h"

namespace norvel2 {
namespace {

TEST(ClockAnchorTest, MainClockConversion) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    struct Case {
        uint64_t main, peer, now;
        std::optional<uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {1000, 100, 150, 1050},
        {1000, 100, 100, 1000},
        {1000, 200, 100, 900},             // local clock behind the anchor
        {5, 1'000'000, 10, std::nullopt},  // would be negative
        {100, 200, 100, 0},
        {max - 10, 0, 11, std::nullopt},  // beyond 64 bits
        {0, max, 0, std::nullopt},
        {0, 0, max, std::nullopt},  // 20 digits
        {9'999'999'999'999'999'999ULL, 50, 50, 9'999'999'999'999'999'999ULL},
        {9'999'999'999'999'999'999ULL, 50, 51, std::nullopt},  // would need 20 digits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mainClockTime(c.main, c.peer, c.now), c.expected) << c.main << " " << c.peer << " " << c.now;
        EXPECT_EQ((ClockAnchor{c.main, c.peer}.mainTime(c.now)), c.expected);
    }
}

// The way back, for a cut the main process names: held at the ends instead of wrapping.
TEST(ClockAnchorTest, UptimeOfAMainClockTime) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    struct Case {
        uint64_t main, peer, mainTime, expected;
    };
    const std::vector<Case> cases = {
        {1000, 100, 1050, 150}, {1000, 100, 1000, 100}, {1000, 200, 900, 100},  // before the anchor
        {1000, 200, 700, 0},                                                    // before the local clock began
        {0, max - 5, 10, max},                                                  // beyond 64 bits
        {max, max, max, max},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((ClockAnchor{c.main, c.peer}.uptime(c.mainTime)), c.expected)
            << c.main << " " << c.peer << " " << c.mainTime;
        if (c.expected != 0 && c.expected != max) {
            EXPECT_EQ((ClockAnchor{c.main, c.peer}.mainTime(c.expected)), c.mainTime);
        }
    }
}

}  // namespace
}  // namespace norvel2
