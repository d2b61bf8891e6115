#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "FrameLines.h"
#include "Norvel2Helper/TypedSystemHost.h"
#include "Norvel2Host/FrameWriter.h"
#include "Norvel2Host/HelperStart.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Audio/SimulatedAudio.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/RunLoop.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "RecordingExitPath.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The host in-process: its main loop on a thread of the test and a manual clock, frames in
// and out through pipes, the main process's liveness and the exit in the test's hands.
class HostOnManualClock : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(input_), 0);
        ASSERT_EQ(::pipe(output_), 0);
        loopThread_ = std::thread([this] { loop_.run(); });
    }

    void TearDown() override {
        if (input_[1] >= 0) ::close(input_[1]);
        waitForExit();
        readerLetGo();
        loop_.stop();
        loopThread_.join();
        host_.reset();
        path_.reset();
        ::close(input_[0]);
        ::close(output_[0]);
        ::close(output_[1]);
    }

    void startHost(SystemPorts ports = unavailableSystemPorts(), VolumeRequests::Volume volume = {}) {
        TypedSystemHost::Options options;
        options.volume = std::move(volume);
        options.owner = 4242;
        options.output = output_[1];
        options.instanceID = "HOST";
        options.mainLoop = &loop_;
        options.clock = clock_;
        options.processIsAlive = [this](pid_t) {
            std::lock_guard lock(mutex_);
            return ownerAlive_;
        };
        // Every end, the writer's failures included, comes through the helper's one end.
        path_ = test::recordingExitPath(&loop_, clock_, [this](int status) {
            std::lock_guard lock(mutex_);
            exits_.push_back(status);
            changed_.notify_all();
        });
        options.exitPath = path_;
        options.ports = std::move(ports);
        host_ = TypedSystemHost::make(std::move(options));
        loop_.async([this] { startThroughEnd(*path_, [this] { host_->start(input_[0]); }); });
        auto hello = nextFrame();
        ASSERT_TRUE(hello);
        ASSERT_EQ((*hello)["messageType"], "hello");
        syncLoop();  // the start has also set up the heartbeat timer
    }

    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return !exits_.empty(); })) return std::nullopt;
        return exits_.front();
    }

    // The reader runs on the global queue, which outlives the fixture: once the input has
    // closed it posts its last work to this loop and drops the host. Until then neither the
    // loop nor the pipes may go.
    void readerLetGo() {
        if (!host_) return;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (host_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(host_.use_count(), 1) << "the reader thread still holds the host";
    }

    // The exits once one has come (the writer's failures end through the same end), or none
    // within `timeout`.
    std::vector<int> writerExits(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return !exits_.empty(); });
        return exits_;
    }

    // One beat: the clock moves a second and the loop has run what was due.
    void beat() {
        clock_->advance(1s);
        syncLoop();
    }

    // Waits until the loop has run everything posted so far.
    void syncLoop() {
        std::mutex done;
        std::condition_variable ran;
        bool finished = false;
        loop_.async([&] {
            std::lock_guard lock(done);
            finished = true;
            ran.notify_all();
        });
        std::unique_lock lock(done);
        ASSERT_TRUE(ran.wait_for(lock, 10s, [&] { return finished; }));
    }

    void send(const std::string& type, json payload, std::optional<std::string> requestID) {
        json frame = {
            {"protocolVersion", 1}, {"helperInstanceId", "HOST"}, {"messageType", type}, {"payload", payload}};
        if (requestID) frame["requestId"] = *requestID;
        const std::string bytes = frame.dump() + "\n";
        ASSERT_EQ(::write(input_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    std::optional<json> nextFrame(std::chrono::milliseconds timeout = 10s) {
        return test::nextFrame(output_[0], buffer_, timeout);
    }

    std::vector<std::string> typesUntilQuiet() {
        std::vector<std::string> types;
        while (auto frame = nextFrame(50ms)) types.push_back((*frame)["messageType"]);
        return types;
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(7'000'000'000);
    RunLoop loop_{clock_};
    std::thread loopThread_;
    int input_[2] = {-1, -1};
    int output_[2] = {-1, -1};
    std::string buffer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ownerAlive_ = true;
    std::vector<int> exits_;
    std::shared_ptr<ExitPath> path_;
    std::shared_ptr<TypedSystemHost> host_;
};

TEST_F(HostOnManualClock, StateReportSendsTheMicrophoneSituationOnlyOnChange) {
    // Who records, on a desktop of the test's; the main process (4242) records throughout and
    // is never named.
    auto desktop = SimulatedDesktop::make();
    auto audio = desktop->component<SimulatedAudio>();
    auto applications = desktop->component<SimulatedApplications>();
    audio->addProcess(4242, true);
    const uint32_t recorder = audio->addProcess(applications->launch("Recorder"), false);
    auto ports = unavailableSystemPorts();
    ports.platform.audio = audio;
    ports.platform.applications = applications;
    startHost(std::move(ports));

    struct Beat {
        std::function<void()> before;  // what changes on the desktop before the beat
        std::vector<std::string> types;
        std::optional<std::vector<std::string>> heldBy;  // of its "MicSituation"
    };
    const std::vector<Beat> beats = {
        // The first report always carries it.
        {[] {}, {"HelperState", "Heartbeat", "MicSituation"}, std::vector<std::string>{}},
        {[] {}, {"HelperState", "Heartbeat"}, std::nullopt},
        // Someone records.
        {[&] { audio->setRunningInput(recorder, true); },
         {"HelperState", "Heartbeat", "MicSituation"},
         std::vector<std::string>{"Recorder"}},
        // Unreadable: an empty list, once.
        {[&] { audio->setProcessListAvailable(false); },
         {"HelperState", "Heartbeat", "MicSituation"},
         std::vector<std::string>{}},
        {[] {}, {"HelperState", "Heartbeat"}, std::nullopt},
        // Readable again, still empty.
        {[&] {
             audio->setRunningInput(recorder, false);
             audio->setProcessListAvailable(true);
         },
         {"HelperState", "Heartbeat"},
         std::nullopt},
    };
    for (const auto& step : beats) {
        step.before();
        beat();
        std::vector<std::string> types;
        std::optional<json> heldBy;
        while (auto frame = nextFrame(50ms)) {
            types.push_back((*frame)["messageType"]);
            if (types.back() == "MicSituation") heldBy = (*frame)["payload"]["heldBy"];
        }
        EXPECT_EQ(types, step.types);
        EXPECT_EQ(heldBy, step.heldBy ? std::optional<json>(*step.heldBy) : std::nullopt);
    }
}

// "CheckStaleKeys" reads the keyboard the host is handed: every key held, from the first code
// to the last, ascending.
TEST_F(HostOnManualClock, AStaleKeyCheckNamesEveryKeyHeldOnItsKeyboard) {
    auto desktop = SimulatedDesktop::make();
    auto keyboard = desktop->component<SimulatedKeyboard>();
    for (const uint16_t key : {255, 0, 49}) keyboard->pressKey(key);
    auto ports = unavailableSystemPorts();
    ports.platform.keyboard = keyboard;
    startHost(std::move(ports));
    send("CheckStaleKeys", json::object(), "k1");
    auto stale = nextFrame();
    ASSERT_TRUE(stale);
    EXPECT_EQ((*stale)["messageType"], "StaleKeys");
    EXPECT_EQ((*stale)["payload"], (json{{"keys", {0, 49, 255}}}));
}

TEST_F(HostOnManualClock, HeartbeatCarriesTheHelpersOwnUptime) {
    startHost();
    beat();
    auto state = nextFrame();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["payload"],
              (json{{"secureInput", false},
                    {"tapEnabled", false},
                    {"permissions",
                     {{"accessibility", "denied"}, {"microphone", "notDetermined"}, {"screenCapture", "denied"}}}}));
    auto heartbeat = nextFrame();
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ((*heartbeat)["payload"]["timestamp"], "8000000000");
}

// With no desktop to paste into, the stand-in blocks every paste; the block is the exact frame
// the main process handles.
TEST_F(HostOnManualClock, WithoutADesktopAPasteIsBlockedAsUnreachable) {
    startHost();
    send("PasteText", {{"pasteId", "P1"}, {"sessionId", "S"}, {"text", "Welt"}, {"routing", "currentForeground"}},
         "paste-1");
    auto blocked = nextFrame();
    ASSERT_TRUE(blocked);
    EXPECT_EQ(*blocked, (json{{"protocolVersion", 1},
                              {"helperInstanceId", "HOST"},
                              {"messageType", "PasteBlocked"},
                              {"payload", {{"pasteId", "P1"}, {"reason", "targetUnreachable"}}},
                              {"requestId", "paste-1"}}));
}

TEST_F(HostOnManualClock, MainProcessGoneShutsDownWithoutAnotherReport) {
    startHost();
    beat();
    typesUntilQuiet();
    {
        std::lock_guard lock(mutex_);
        ownerAlive_ = false;
    }
    beat();
    EXPECT_EQ(waitForExit(), 0);
    EXPECT_TRUE(typesUntilQuiet().empty());
    // Closing: a request that still reaches the main thread is not handled.
    send("Ping", {{"sequence", 1}}, "late");
    EXPECT_FALSE(nextFrame(100ms));
}

// A capture engine that only counts what is made and closed.
struct CaptureCounts {
    std::atomic<int> made{0};
    std::atomic<int> closed{0};
};

class CountingCapture final : public HostCapture {
public:
    explicit CountingCapture(std::shared_ptr<CaptureCounts> counts) : counts_(std::move(counts)) { ++counts_->made; }
    void prepare(const std::optional<std::string>&, const std::optional<std::string>&) override {}
    void start(const std::string&, const std::optional<std::string>&, bool, std::optional<uint64_t>,
               const std::optional<std::string>&) override {}
    void stop(const std::string&, MessageType, const std::optional<std::string>&, std::optional<uint64_t>) override {}
    void keepAlive(const std::string&, const std::optional<std::string>&) override {}
    void released(uint64_t, uint64_t) override {}
    void applyClock(const ClockAnchor&) override {}
    void close() override { ++counts_->closed; }

private:
    std::shared_ptr<CaptureCounts> counts_;
};

// "Shutdown" closes the capture engine a request made, and makes none only to close it.
class HostShutdownTest : public HostOnManualClock, public ::testing::WithParamInterface<bool> {};

TEST_P(HostShutdownTest, ClosesOnlyACaptureEngineThatWasMade) {
    const bool used = GetParam();
    auto counts = std::make_shared<CaptureCounts>();
    auto ports = unavailableSystemPorts();
    ports.makeCapture = [counts](std::weak_ptr<SystemMessageSink>) {
        return std::make_shared<CountingCapture>(counts);
    };
    startHost(std::move(ports));
    if (used) send("PrepareCapture", {{"deviceLabel", ""}}, "p1");
    send("Shutdown", json::object(), "s1");
    EXPECT_EQ(waitForExit(), 0);
    EXPECT_EQ(counts->made, used ? 1 : 0);
    EXPECT_EQ(counts->closed, used ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(CaptureEngine, HostShutdownTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Used" : "NeverUsed"; });

// A record without a JSON form (a number that is not finite) is a message that cannot be built:
// the helper ends with status 70 through its exit path, and the sender sees no exception, so a
// piece never takes it for a failure of its own and answers something else in its place.
TEST_F(HostOnManualClock, ARecordWithoutAJSONFormEndsTheHelperLikeAnyUnbuildableFrame) {
    startHost();
    Schema block;
    block.sessionID = "s1";
    block.timestamp = "1";
    block.samples = "AAA=";
    block.rms = 0.1;
    block.peak = std::nan("");
    EXPECT_NO_THROW(host_->send(MessageType::captureBlock, block, std::nullopt));
    EXPECT_EQ(writerExits(), std::vector<int>{70});
    EXPECT_FALSE(nextFrame(100ms));
}

// The same for a request's reply: a volume reading that is not a number is no
// "OUTPUT_VOLUME_UNAVAILABLE", it ends the helper.
TEST_F(HostOnManualClock, AnUnbuildableReplyIsNotAnsweredAsTheRequestsOwnFailure) {
    VolumeRequests::Volume volume;
    volume.read = [] { return VolumeRequests::State{.deviceID = "out", .volume = std::nan(""), .muted = false}; };
    startHost(unavailableSystemPorts(), std::move(volume));
    send("GetOutputVolume", json::object(), "v1");
    EXPECT_EQ(writerExits(), std::vector<int>{70});
    EXPECT_FALSE(nextFrame(100ms));
}

// The reader thread posts requests while other threads emit: every frame arrives whole and the
// replies keep the order of their requests.
class HostConcurrencyTest : public HostOnManualClock {};

TEST_F(HostConcurrencyTest, EmittersAndReaderNeverInterleave) {
    startHost();
    constexpr int pings = 300;
    constexpr int emitters = 4;
    constexpr int perEmitter = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < emitters; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < perEmitter; ++i) {
                Schema heartbeat;
                heartbeat.timestamp = std::to_string(i);
                host_->send(MessageType::heartbeat, std::move(heartbeat), std::nullopt);
            }
        });
    }
    std::thread sender([this] {
        for (int i = 0; i < pings; ++i) send("Ping", {{"sequence", i}}, "p" + std::to_string(i));
    });
    int heartbeats = 0;
    int nextPing = 0;
    while (heartbeats < emitters * perEmitter || nextPing < pings) {
        auto frame = nextFrame();
        ASSERT_TRUE(frame) << heartbeats << " " << nextPing;
        if ((*frame)["messageType"] == "Heartbeat") {
            ++heartbeats;
        } else {
            ASSERT_EQ((*frame)["messageType"], "Ping");
            EXPECT_EQ((*frame)["payload"]["sequence"], nextPing);
            ++nextPing;
        }
    }
    sender.join();
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace norvel2
