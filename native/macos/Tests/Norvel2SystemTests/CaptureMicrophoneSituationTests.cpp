/*
 * Tests that MicrophoneSituation::read lists the names of processes whose audio input is running,
 * and that protocolName bounds each name. Situation records names, executables and parent links in
 * its own maps, registers each process with the desktop's SimulatedAudio, and hands lookups over
 * those maps to read. The tests cover which processes are left out, how broken parent chains end,
 * how audio errors surface, and how names are cut, sorted, deduplicated and capped. The last test
 * builds the lookups from SimulatedApplications through systemProcesses instead.
 */
#include <gtest/gtest.h>

#include <map>

#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Audio/SimulatedAudio.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2System/Capture/MicrophoneSituation.h"

namespace norvel2 {
namespace {

using Names = std::vector<std::string>;

// The owner's pid is passed to every read, and the owner is the only pid the bundle lookup answers
// for.
constexpr pid_t owner = 100;
// read receives this pid as ownPID, so a recording process with this pid is left out.
constexpr pid_t self = 200;
const std::string bundle = "/Applications/Norvel.app";

// The audio processes of a simulated desktop and a process table the test writes.
struct Situation {
    std::shared_ptr<SimulatedDesktop> desktop = SimulatedDesktop::make();
    std::shared_ptr<SimulatedAudio> audio = desktop->component<SimulatedAudio>();
    std::map<pid_t, std::string> names;
    std::map<pid_t, std::string> executables;
    std::map<pid_t, MicrophoneSituation::ProcessParent> parents;
    // Starts as the owner's bundle; resetting it makes the bundle lookup answer nothing.
    std::optional<std::string> ownerBundle = bundle;

    // A process with audio input running (or not), with its name, executable and parent.
    uint32_t add(pid_t pid, std::optional<std::string> name, std::optional<pid_t> parent = std::nullopt,
                 std::optional<std::string> executable = std::nullopt, bool running = true) {
        if (name) names[pid] = *name;
        // The record carries the child's own pid, so read can check that it describes the process
        // asked about; a test below writes a mismatched record directly.
        if (parent) parents[pid] = {pid, *parent};
        if (executable) executables[pid] = *executable;
        // Returns the audio object id that vanishProcess and setProcessPropertyFailure take.
        return audio->addProcess(pid, running);
    }

    // Each lambda captures this, so the Situation must outlive the returned Processes and must not
    // be copied while they are in use.
    MicrophoneSituation::Processes processes() {
        MicrophoneSituation::Processes p;
        p.applicationName = [this](pid_t pid) -> std::optional<std::string> {
            if (auto found = names.find(pid); found != names.end()) return found->second;
            return std::nullopt;
        };
        p.applicationBundlePath = [this](pid_t pid) -> std::optional<std::string> {
            return pid == owner ? ownerBundle : std::nullopt;
        };
        p.executablePath = [this](pid_t pid) -> std::optional<std::string> {
            if (auto found = executables.find(pid); found != executables.end()) return found->second;
            return std::nullopt;
        };
        p.processParent = [this](pid_t pid) -> std::optional<MicrophoneSituation::ProcessParent> {
            if (auto found = parents.find(pid); found != parents.end()) return found->second;
            return std::nullopt;
        };
        p.ownPID = self;
        return p;
    }

    Names read() { return MicrophoneSituation::read(owner, *audio, processes()); }
};

TEST(MicrophoneSituationTest, NoProcessRecordsGiveAnEmptyList) {
    Situation situation;
    EXPECT_EQ(situation.read(), Names{});
}

TEST(MicrophoneSituationTest, TheOwnerThisHelperAndTheOwnersHelpersAreLeftOut) {
    Situation situation;
    const std::string helper = bundle + "/Contents/Frameworks/Norvel Helper.app/Contents/MacOS/Norvel Helper";
    situation.add(owner, "Norvel");
    situation.add(self, "Norvel2Helper");
    situation.add(300, "Norvel Helper", owner, helper);           // child of the owner
    situation.add(301, "Norvel Helper (Renderer)", 302, helper);  // grandchild
    // This process is not recording, so it is never listed, yet its parent link still carries
    // 301's walk up to the owner.
    situation.add(302, std::nullopt, owner, helper, false);       // its parent, not recording
    situation.add(400, "Stray Helper", 1, helper);                // in the bundle, started by launchd
    situation.add(401, "Orphan Helper", std::nullopt, helper);    // parent unreadable
    situation.add(500, "Zoom", 1, "/Applications/zoom.us.app/Contents/MacOS/zoom.us");
    situation.add(501, "Zoom", 500, "/Applications/zoom.us.app/Contents/MacOS/zoom.us");
    // The executable only starts with the bundle's text, so read needs a path boundary before it
    // counts a process as a helper.
    situation.add(502, "Next Door", owner, "/Applications/Norvel.app2/Contents/MacOS/x");  // only a prefix
    situation.add(600, "Quiet", 1, std::nullopt, false);
    situation.add(700, std::nullopt);
    situation.add(701, "");
    // 300 and 301 reach the owner through helper executables and are left out, and 600 is not
    // recording. The two Zoom processes give one name, and an unknown or empty name becomes "PID"
    // plus the pid. The list comes out sorted.
    EXPECT_EQ(situation.read(), (Names{"Next Door", "Orphan Helper", "PID 700", "PID 701", "Stray Helper", "Zoom"}));

    // Without the owner's bundle no process counts as its helper.
    situation.ownerBundle.reset();
    EXPECT_EQ(situation.read(), (Names{"Next Door", "Norvel Helper", "Norvel Helper (Renderer)", "Orphan Helper",
                                       "PID 700", "PID 701", "Stray Helper", "Zoom"}));
}

TEST(MicrophoneSituationTest, AParentWalkThatLoopsOrCannotBeTrustedEndsWithoutExcluding) {
    Situation situation;
    const std::string helper = bundle + "/Contents/MacOS/Helper";
    situation.add(800, "Loop A", 801, helper);
    // 801 has no audio process and only supplies a parent link that closes the loop.
    situation.parents[801] = {801, 800};  // 800 -> 801 -> 800
    situation.add(810, "Self Parent", 810, helper);
    situation.add(820, "Wrong Record", 821, helper);
    situation.parents[821] = {999, owner};  // the record is of another process
    situation.add(830, "Zero Parent", 0, helper);
    // Each walk stops at a loop, at a process that is its own parent, at a record for another pid,
    // or at parent 0, and none of these excludes the process.
    EXPECT_EQ(situation.read(), (Names{"Loop A", "Self Parent", "Wrong Record", "Zero Parent"}));
}

TEST(MicrophoneSituationTest, VanishedProcessesAreSkippedAndOtherFailuresThrow) {
    Situation situation;
    situation.add(500, "Zoom");
    const uint32_t gone = situation.add(501, "Gone");
    situation.audio->vanishProcess(gone);
    EXPECT_EQ(situation.read(), Names{"Zoom"});

    // Returns audioHardwareNoError when read does not throw, so a missing throw fails the check as
    // a plain mismatch.
    auto statusOf = [&] {
        try {
            situation.read();
        } catch (const AudioStatusError& error) {
            return error.status();
        }
        return audioHardwareNoError;
    };
    const uint32_t failing = situation.add(502, "Failing");
    situation.audio->setProcessPropertyFailure(failing, audioHardwareUnspecifiedError);
    EXPECT_EQ(statusOf(), audioHardwareUnspecifiedError);
    // Each failure is cleared before the next is set, so each expected status comes from one
    // cause.
    situation.audio->setProcessPropertyFailure(failing, std::nullopt);

    situation.audio->setProcessListFailure(fourCharacterCode("stop"));
    EXPECT_EQ(statusOf(), fourCharacterCode("stop"));
    situation.audio->setProcessListFailure(std::nullopt);

    situation.audio->setProcessListAvailable(false);
    EXPECT_EQ(statusOf(), audioHardwareUnknownPropertyError);
    situation.audio->setProcessListAvailable(true);
    // After every failure is cleared, the process that failed is listed again.
    EXPECT_EQ(situation.read(), (Names{"Failing", "Zoom"}));
}

TEST(MicrophoneSituationTest, NamesAreBoundedSortedDeduplicatedAndCapped) {
    Situation situation;
    situation.add(10, std::string(300, 'z'));
    // 255 units plus a two-unit surrogate pair makes 257, which is over 256, so the whole pair is
    // dropped and no half of it is kept.
    situation.add(11, std::string(255, 'y') + "\xF0\x9F\x8E\xA4");  // 255 + 2 units: the emoji stays out
    situation.add(12, std::string(254, 'x') + "\xF0\x9F\x8E\xA4");  // 254 + 2 units: it fits
    // Sorted byte-wise: 'x' < 'y' < 'z'. The 300-character name is cut to 256.
    EXPECT_EQ(situation.read(),
              (Names{std::string(254, 'x') + "\xF0\x9F\x8E\xA4", std::string(255, 'y'), std::string(256, 'z')}));

    Situation many;
    for (int i = 0; i < 300; ++i) {
        char name[16];
        // Names fall as pids rise, so the result's order shows a sort rather than insertion order,
        // and keeping "App 000" to "App 255" shows the cap is applied after sorting.
        std::snprintf(name, sizeof name, "App %03d", 299 - i);
        many.add(1000 + i, std::string(name));
    }
    const Names names = many.read();
    ASSERT_EQ(names.size(), 256u);
    EXPECT_EQ(names.front(), "App 000");
    EXPECT_EQ(names.back(), "App 255");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(MicrophoneSituationTest, ProtocolNameCutsAtTwoHundredFiftySixUTF16Units) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::string emoji = "\xF0\x9F\x8E\xA4";  // U+1F3A4, two units
    const std::string umlaut = "\xC3\xA4";         // U+00E4, one unit
    // An empty name gives "PID". The umlaut is two bytes but one UTF-16 unit, so 256 units keep
    // the umlaut and 255 'a'. The invalid byte 0xFF becomes U+FFFD.
    const Case cases[] = {
        {"", "PID"},
        {"Zoom", "Zoom"},
        {std::string(256, 'a'), std::string(256, 'a')},
        {std::string(257, 'a'), std::string(256, 'a')},
        {std::string(255, 'a') + emoji, std::string(255, 'a')},
        {std::string(254, 'a') + emoji + "b", std::string(254, 'a') + emoji},
        {std::string(300, 'a').replace(0, 1, umlaut), umlaut + std::string(255, 'a')},
        {"Bad\xFF"
         "byte",
         "Bad\xEF\xBF\xBD"
         "byte"},
    };
    for (const Case& c : cases) EXPECT_EQ(MicrophoneSituation::protocolName(c.name), c.expected);
}

TEST(MicrophoneSituationTest, SystemProcessesNameApplicationsFromTheWorkspace) {
    auto desktop = SimulatedDesktop::make();
    auto applications = desktop->component<SimulatedApplications>();
    auto audio = desktop->component<SimulatedAudio>();
    // This process is given no application name and is used as the owner pid for read below.
    const pid_t main = applications->addProcess();
    const pid_t zoom = applications->launch("Zoom", "us.zoom.xos");
    const pid_t daemon = applications->addProcess();
    audio->addProcess(zoom, true);
    audio->addProcess(daemon, true);
    // The current process is recording, but systemProcesses sets it as ownPID, so it is left out.
    audio->addProcess(applications->currentProcessIdentifier(), true);
    const auto processes = MicrophoneSituation::systemProcesses(applications);
    EXPECT_EQ(processes.ownPID, applications->currentProcessIdentifier());
    // The daemon has no application name, so it falls back to its pid. "PID …" sorts before
    // "Zoom".
    EXPECT_EQ(MicrophoneSituation::read(main, *audio, processes), (Names{"PID " + std::to_string(daemon), "Zoom"}));
}

}  // namespace
}  // namespace norvel2
