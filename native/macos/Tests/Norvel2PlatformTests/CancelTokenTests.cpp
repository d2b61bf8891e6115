#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "Norvel2Platform/Dispatch/CancelToken.h"

namespace norvel2 {
namespace {

class Token final : public CancelToken {};

// A stop callback runs inside cancel(); it may reach the token again, as a handler may.
TEST(CancelTokenConcurrencyTest, CallbacksRunOutsideTheLockAndMayReachTheToken) {
    Token token;
    int handled = 0;
    std::stop_callback onStop(token.stopToken(), [&] { token.onCancel([&] { ++handled; }); });
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_TRUE(token.stopToken().stop_requested());
    EXPECT_EQ(handled, 1);
    token.onCancel([&] { token.onCancel(nullptr); });  // runs at once, with the lock free
    token.cancel();
    EXPECT_EQ(handled, 1);
}

// Whichever comes first, a handler set while another thread cancels runs exactly once.
TEST(CancelTokenConcurrencyTest, AHandlerSetDuringACancelRunsOnce) {
    for (int round = 0; round < 200; ++round) {
        Token token;
        std::atomic<int> runs{0};
        std::thread canceller([&] { token.cancel(); });
        token.onCancel([&] { ++runs; });
        canceller.join();
        EXPECT_EQ(runs.load(), 1) << "round " << round;
    }
}

}  // namespace
}  // namespace norvel2
