/*
 * Runs TestDesktopControl inside the test process against a simulated desktop and its simulated
 * applications. Requests go straight to answer() or through DesktopControlClient over the socket.
 * The tests check that requests past a limit get an error answer, that two clients are served side
 * by side, and that removing the socket frees its path. They also check how SimulatedApplications
 * hands out pids and passes the front along.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "Norvel2Helper/TestDesktopControl.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Audio/SimulatedAudio.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "SystemHelperTestSupport.h"
#include "TemporaryFolder.h"
#include "WaveHeader.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

// Each test gets its own temporary folder for the socket and a fresh simulated desktop built on a
// ManualClock.
class DesktopControlInProcess : public ::testing::Test {
protected:
    // The socket lives inside the test's temporary folder, so tests never share a path.
    std::string socketPath() const { return (folder_ / "control").string(); }

    TemporaryFolder folder_{"control-limits"};
    std::shared_ptr<SimulatedDesktop> desktop_ = SimulatedDesktop::make(std::make_shared<ManualClock>());
};

// A 16 kHz mono WAV whose data fills `bytes` in all (a sparse file: nothing is really written).
void writeLargeWave(const std::filesystem::path& path, uint64_t bytes) {
    // The header comes first so the file starts like a recording; the 44 subtracted is the size of
    // a canonical PCM header. For bytes = 1044 the header claims 1000 data bytes, and resize_file
    // then extends the file to 1044 bytes, the rest reading as zeros.
    std::ofstream(path, std::ios::binary) << pcmWaveHeader(static_cast<uint32_t>(bytes - 44));
    std::filesystem::resize_file(path, bytes);
}

// Bad requests get an error answer at once: nothing that blocks, grows without end or
// overflows once turned into a duration.
TEST_F(DesktopControlInProcess, RefusesWhatItCannotSafelyDo) {
    // answer() is called with the request text directly, so no client connection is needed here.
    TestDesktopControl control(desktop_, socketPath());
    const auto fifo = folder_ / "fifo";
    // A FIFO that nobody writes to would block a reader that opens it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto large = folder_ / "large.wav";
    // 4096 bytes past the maximum, so the size alone is what should refuse it.
    writeLargeWave(large, SimulatedAudio::maximumWaveFileBytes + 4096);
    // INT64_MAX milliseconds cannot be turned into a finer duration unit without overflowing.
    constexpr int64_t longest = INT64_MAX;

    // Each request breaks one limit. These are endless or non-regular files, an oversized file,
    // latencies out of range, a key code past 16 bits (70000 > 65535), a pid that is no integer
    // pid and a negative window number.
    const std::vector<json> refused = {
        {{"command", "feedMicrophone"}, {"wav", "/dev/zero"}},
        {{"command", "feedMicrophone"}, {"wav", fifo.string()}},
        {{"command", "feedMicrophone"}, {"wav", folder_.path().string()}},
        {{"command", "feedMicrophone"}, {"wav", large.string()}},
        {{"command", "automationLatency"}, {"bundleId", "com.example.app"}, {"ms", longest}},
        {{"command", "automationLatency"}, {"bundleId", "com.example.app"}, {"ms", -1}},
        {{"command", "outputVolume"}, {"latencyMs", longest}},
        {{"command", "nameTagger"}, {"tokenLatencyMs", 1e300}},
        {{"command", "screen"}, {"recognitionLatencyMs", UINT64_MAX}},
        {{"command", "pasteReadDelay"}, {"pid", 42}, {"ms", longest}},
        {{"command", "disableTaps"}, {"times", 2147483647}},
        {{"command", "typeKey"}, {"keyCode", 70000}},
        {{"command", "launchApplication"}, {"name", "Notizen"}, {"pid", 1e30}},
        {{"command", "showWindow"}, {"pid", 42}, {"number", -1}},
    };
    for (const auto& request : refused) {
        // The request and the answer are printed on failure so the offending case can be seen.
        const auto answer = json::parse(control.answer(request.dump()));
        EXPECT_EQ(answer["ok"], false) << request.dump() << " -> " << answer.dump();
        EXPECT_TRUE(answer.contains("error")) << request.dump();
    }
    // Within the limits the same commands are carried out.
    EXPECT_EQ(json::parse(control.answer(
                  json{{"command", "automationLatency"}, {"bundleId", "com.example.app"}, {"ms", 250}}.dump()))["ok"],
              true);
    // Two passes are accepted, so the earlier refusal came from the size of the count and not from
    // the command.
    EXPECT_EQ(json::parse(control.answer(json{{"command", "disableTaps"}, {"times", 2}}.dump()))["ok"], true);
}

// A server that served one connection until it closed would leave the second client waiting here.
TEST_F(DesktopControlInProcess, ServesASecondClientWhileTheFirstStaysConnected) {
    TestDesktopControl control(desktop_, socketPath());
    DesktopControlClient first(socketPath());
    EXPECT_EQ(first.call({{"command", "log"}})["ok"], true);
    DesktopControlClient second(socketPath());
    EXPECT_EQ(second.call({{"command", "log"}})["ok"], true) << "the second client was left waiting";
    // The first connection must still be served after the second one was.
    EXPECT_EQ(first.call({{"command", "log"}})["ok"], true);
}

TEST_F(DesktopControlInProcess, RemovingTheSocketFreesItsPathAtOnce) {
    TestDesktopControl control(desktop_, socketPath());
    // A second control on a path already in use throws instead of taking over the socket.
    EXPECT_THROW(TestDesktopControl(desktop_, socketPath()), std::system_error);
    // The first control is still alive here; only its socket file is removed, and the next control
    // can bind at once.
    control.removeSocket();
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
    TestDesktopControl next(desktop_, socketPath());
    DesktopControlClient client(socketPath());
    EXPECT_EQ(client.call({{"command", "log"}})["ok"], true);
}

// Applications started without a pid get the lowest free one from 501 on, a quit one's number
// included, and as they quit the front goes back along the order of activation.
TEST_F(DesktopControlInProcess, PidsAndTheFrontFollowTheApplicationsStaged) {
    auto& applications = desktop_->componentRef<SimulatedApplications>();
    // The test process's own pid counts as taken, so the expected numbers skip it if it lies at or
    // above 501.
    std::set<pid_t> taken = {::getpid()};
    // Mirrors the rule under test: the first pid from 501 upward that is not taken.
    auto lowestFree = [&taken] {
        pid_t pid = 501;
        while (taken.count(pid) != 0) ++pid;
        return pid;
    };
    auto launch = [&](std::optional<pid_t> pid = std::nullopt) {
        // value_or evaluates lowestFree() even when a pid is given; it only reads `taken`.
        const pid_t expected = pid.value_or(lowestFree());
        const pid_t got = applications.launch({.name = "App",
                                               .bundleIdentifier = std::nullopt,
                                               .pid = pid,
                                               .startedAtMicroseconds = std::nullopt,
                                               .front = true});
        EXPECT_EQ(got, expected);
        taken.insert(got);
        return got;
    };
    auto quit = [&](pid_t pid) {
        applications.quit(pid);
        taken.erase(pid);
    };
    // When no application is in front, the pid of a default RunningApplication is returned.
    auto front = [&] { return applications.frontmostApplication().value_or(RunningApplication{}).processIdentifier; };

    std::vector<pid_t> staged;
    // With no clash with the own pid, these are 501 to 506.
    for (int i = 0; i < 6; ++i) staged.push_back(launch());
    quit(staged[3]);
    quit(staged[1]);
    // Quitting applications behind the front leaves the front unchanged.
    EXPECT_EQ(front(), staged[5]);
    EXPECT_EQ(launch(), staged[1]);  // the lowest freed first
    launch(staged[3]);               // a freed number taken again under its own name ...
    // 501 to 506 are all taken again, so the next free pid is 507.
    const pid_t next = launch();     // ... is not handed out twice
    EXPECT_GT(next, staged[5]);

    // Front order: the last activated first, each quit handing the front back one step.
    applications.bringToFront(staged[0]);
    EXPECT_EQ(front(), staged[0]);
    quit(staged[0]);
    // Activation order is now staged[1] (relaunched), staged[3], next, then staged[0]; each quit
    // steps back one place.
    EXPECT_EQ(front(), next);
    quit(next);
    EXPECT_EQ(front(), staged[3]);
    quit(staged[3]);
    EXPECT_EQ(front(), staged[1]);
    applications.bringToFront(staged[2]);
    quit(staged[2]);
    // staged[2] was brought forward and quit at once, so the front returns to where it was.
    EXPECT_EQ(front(), staged[1]);
    // staged[0] was quit and is the lowest free number again.
    EXPECT_EQ(launch(), staged[0]);
}

}  // namespace
}  // namespace norvel2::test
