#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "FrameLines.h"
#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Host/FrameWriter.h"
#include "Norvel2Host/HelperStart.h"
#include "Norvel2Inference/InferenceService.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"
#include "Norvel2Platform/LanguageModel/SystemLanguageModel.h"
#include "RecordingExitPath.h"
#include "TemporaryFolder.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The service on a manual clock: frames go into a pipe, the timer runs on a queue of the same
// clock, the main process's liveness and the exit are the test's.
class InferenceServiceOnManualClock : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(fds_), 0);
        std::filesystem::create_directories(folder_ / "audio");

        InferenceService::Options options;
        options.directory = folder_ / "audio";
        options.mainProcessID = 4242;
        options.clock = clock_;
        options.timerQueue = &timerQueue_;
        options.languageModel = std::make_shared<ScriptedSystemLanguageModel>(
            false, false, [](const ScriptedSystemLanguageModel::Request&) { return std::string(); });
        options.output = fds_[1];
        options.instanceID = "INSTANCE";
        // The helper's one end, ending the test's way.
        exitPath_ = test::recordingExitPath(nullptr, clock_, [this](int status) {
            std::lock_guard lock(mutex_);
            exits_.push_back(status);
            changed_.notify_all();
        });
        options.exitPath = exitPath_;
        options.processIsAlive = [this](pid_t pid) {
            std::lock_guard lock(mutex_);
            EXPECT_EQ(pid, 4242);
            ++livenessChecks_;
            changed_.notify_all();
            return mainAlive_;
        };
        service_ = InferenceService::make(std::move(options));
    }

    void TearDown() override {
        service_.reset();
        timerQueue_.stop();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    // Moves the clock one second and waits until that tick has run to its end.
    void tickOnce() {
        int before = 0;
        {
            std::lock_guard lock(mutex_);
            before = livenessChecks_;
        }
        clock_->advance(1s);
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return livenessChecks_ > before; }));
        lock.unlock();
        timerQueue_.sync([] {});
    }

    // The next frame, or none when nothing arrives within `timeout`.
    std::optional<json> nextFrame(std::chrono::milliseconds timeout = 10s) {
        return test::nextFrame(fds_[0], buffer_, timeout);
    }

    ContractMessage request(const std::string& type, json payload, const std::string& requestID) {
        return ContractMessage::fromData(json{
            {"protocolVersion", 1},
            {"helperInstanceId", "INSTANCE"},
            {"messageType", type},
            {"payload", std::move(payload)},
            {"requestId", requestID}}.dump());
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(5'000'000'000);
    SerialQueue timerQueue_{"test.timer", clock_};
    int fds_[2] = {-1, -1};
    test::TemporaryFolder folder_{"inference-clock"};
    std::string buffer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool mainAlive_ = true;
    int livenessChecks_ = 0;
    std::vector<int> exits_;
    std::shared_ptr<InferenceService> service_;
    std::shared_ptr<ExitPath> exitPath_;

    // The service's start as the helper runs it: its end is wired once it has returned.
    void start() {
        startThroughEnd(*exitPath_, [this] { service_->start(); });
    }
};

TEST_F(InferenceServiceOnManualClock, HeartbeatsOnlyAfterTheAnchorThenOneASecond) {
    start();
    auto hello = nextFrame();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["messageType"], "hello");

    tickOnce();
    tickOnce();
    EXPECT_FALSE(nextFrame(50ms)) << "no heartbeat before the anchor";

    // Main time 1000 s at this helper's 7 s.
    service_->handle(request("ClockSyncApply", {{"mainNs", "1000000000000"}, {"peerNs", "7000000000"}}, "c1"));
    auto ack = nextFrame();
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["messageType"], "Ack");
    EXPECT_EQ((*ack)["payload"]["command"], "ClockSyncApply");

    for (const char* expected : {"1001000000000", "1002000000000", "1003000000000"}) {
        tickOnce();
        auto beat = nextFrame();
        ASSERT_TRUE(beat);
        EXPECT_EQ((*beat)["messageType"], "Heartbeat");
        EXPECT_FALSE(beat->contains("requestId"));
        EXPECT_EQ((*beat)["payload"]["timestamp"], expected);
        EXPECT_FALSE(nextFrame(20ms)) << "one heartbeat per tick";
    }
}

TEST_F(InferenceServiceOnManualClock, AnchorThatCannotBeConvertedSendsNothing) {
    start();
    ASSERT_TRUE(nextFrame());
    // The helper's uptime is far below the anchor's peer time: the main time would be negative.
    service_->handle(request("ClockSyncApply", {{"mainNs", "5"}, {"peerNs", "9000000000000"}}, "c1"));
    ASSERT_TRUE(nextFrame());
    tickOnce();
    tickOnce();
    EXPECT_FALSE(nextFrame(50ms));
    EXPECT_TRUE(exits_.empty());
}

TEST_F(InferenceServiceOnManualClock, MainProcessGoneEndsWithStatusZero) {
    start();
    ASSERT_TRUE(nextFrame());
    service_->handle(request("ClockSyncApply", {{"mainNs", "1000"}, {"peerNs", "1000"}}, "c1"));
    ASSERT_TRUE(nextFrame());
    tickOnce();
    ASSERT_TRUE(nextFrame());  // a heartbeat while the main process lives
    {
        std::lock_guard lock(mutex_);
        mainAlive_ = false;
    }
    tickOnce();
    {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return !exits_.empty(); }));
        EXPECT_EQ(exits_.front(), 0);
    }
    EXPECT_FALSE(nextFrame(50ms)) << "no heartbeat once the main process is gone";
}

}  // namespace
}  // namespace norvel2
