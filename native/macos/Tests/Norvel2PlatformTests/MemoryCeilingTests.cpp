// The memory a process can still get: the machine's available memory and free swap, what the
// address-space and data limits leave beyond what the process already holds, and what its
// cgroups' memory limits leave beyond what the cgroups hold.

#include "CgroupTree.h"
#include "Norvel2Platform/Process/MemoryCeiling.h"
#include "Norvel2Platform/Process/SystemFile.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvel2 {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

// A process in a cgroup without a memory limit, for the tests of the other bounds.
test::CgroupTree unlimitedCgroup() {
    return test::CgroupTree("0::/job\n", test::unifiedCgroupMount, {{"sys/fs/cgroup/job/memory.max", "max\n"}});
}

TEST(MemoryCeilingTest, StatusLinesAreReadInBytes) {
    const std::string status =
        "Name:\tNorvel2\nVmPeak:\t  20480 kB\nVmSize:\t   10240 kB\nVmData:\t 512 kB\nBad:\t12 MB\n";
    struct Case {
        const char* name;
        std::optional<std::uint64_t> bytes;
    };
    const std::vector<Case> cases = {
        {"VmSize", 10 * MiB},  {"VmData", 512 * 1024}, {"VmPeak", 20 * MiB},
        {"Vm", std::nullopt},  // a prefix of a name is no name
        {"Bad", std::nullopt}, {"Name", std::nullopt}, {"VmRSS", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(processStatusBytes(status, c.name), c.bytes) << c.name;
    }
}

// What /proc/meminfo says can be had, and which bound refuses a need when each is the lowest in
// turn. The machine's total is never what can be had: what other processes hold is theirs.
TEST(MemoryCeilingTest, WhatCanBeHadIsTheLeastOfTheBoundsAsTheyAreNow) {
    const auto meminfo = [](std::string lines) {
        return "MemTotal:       24576000 kB\n" + lines + "SwapTotal:       2097152 kB\nHugePages_Total:       0\n";
    };
    struct Case {
        const char* name;
        std::string meminfo;
        std::optional<std::uint64_t> available;
    };
    const std::vector<Case> cases = {
        {"MemAvailable far below the total, no swap free",
         meminfo("MemFree:          102400 kB\nMemAvailable:     262144 kB\nSwapFree:              0 kB\n"), 256 * MiB},
        {"swap in use: only the free swap counts",
         meminfo("MemAvailable:     262144 kB\nSwapFree:         131072 kB\n"), 384 * MiB},
        {"no MemAvailable line: free, buffers and the page cache",
         meminfo("MemFree:           65536 kB\nBuffers:           16384 kB\nCached:            49152 kB\n"
                 "SwapCached:        99999 kB\nSwapFree:          65536 kB\n"),
         192 * MiB},
        {"neither line", meminfo(""), std::nullopt},
        {"a value that is no number", "MemAvailable:   lots kB\n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(availableMemory(c.meminfo), c.available) << c.name;
    }

    // The machine's bound read from a file; the process limits as they are (none in a test run).
    test::TemporaryFolder folder;
    const auto meminfoFile = folder / "meminfo";
    test::TemporaryFolder::write(meminfoFile, cases[0].meminfo);
    const MemoryCeiling read = currentMemoryCeiling(unlimitedCgroup().sources(), meminfoFile);
    EXPECT_EQ(read.available, 256 * MiB);
    EXPECT_EQ(read.cgroup, unbounded);
    EXPECT_EQ(read.lowest(), std::min({read.available, read.addressSpace, read.data}));
    EXPECT_EQ(currentMemoryCeiling(unlimitedCgroup().sources(), folder / "missing").available, unbounded);

    // Each bound the lowest in turn: the one that refuses, with what it leaves and the need it
    // weighs (the machine and a cgroup the resident part, the process limits the mapped part).
    const MemoryNeed need{.resident = 100 * MiB, .mapped = 300 * MiB};
    struct Lowest {
        MemoryCeiling ceiling;
        std::optional<MemoryShortage> shortage;
    };
    const std::vector<Lowest> lowest = {
        {{50 * MiB, unbounded, unbounded, 80 * MiB}, MemoryShortage{100 * MiB, 50 * MiB, MemoryBound::available}},
        {{unbounded, 200 * MiB, 250 * MiB, unbounded}, MemoryShortage{300 * MiB, 200 * MiB, MemoryBound::addressSpace}},
        {{unbounded, 290 * MiB, 250 * MiB, unbounded}, MemoryShortage{300 * MiB, 250 * MiB, MemoryBound::data}},
        {{90 * MiB, unbounded, unbounded, 60 * MiB}, MemoryShortage{100 * MiB, 60 * MiB, MemoryBound::cgroup}},
        // The process limits leave less than the machine, but enough for what they weigh.
        {{100 * MiB, 300 * MiB, 300 * MiB, 100 * MiB}, std::nullopt},
        {{unbounded, unbounded, unbounded, unbounded}, std::nullopt},
    };
    for (const Lowest& row : lowest) {
        const auto shortage = row.ceiling.shortage(need);
        ASSERT_EQ(shortage.has_value(), row.shortage.has_value());
        if (!shortage) continue;
        EXPECT_EQ(memoryBoundName(shortage->bound), memoryBoundName(row.shortage->bound));
        EXPECT_EQ(shortage->need, row.shortage->need);
        EXPECT_EQ(shortage->canBeHad, row.shortage->canBeHad);
    }
}

// Each limit lowered in a child process to what the process holds plus 64 MiB: what is left under
// it is those 64 MiB, give or take what the reading itself takes, and it bounds the ceiling.
TEST(MemoryCeilingTest, ALimitBoundsItByWhatItLeavesBeyondWhatTheProcessHolds) {
    struct Limit {
        const char* name;
        int resource;
        const char* usage;
        std::uint64_t MemoryCeiling::*bound;
    };
    const std::vector<Limit> limits = {
        {"address space", RLIMIT_AS, "VmSize", &MemoryCeiling::addressSpace},
        {"data", RLIMIT_DATA, "VmData", &MemoryCeiling::data},
    };
    const test::CgroupTree cgroup = unlimitedCgroup();
    for (const Limit& limit : limits) {
        SCOPED_TRACE(limit.name);
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            MemoryCeiling ceiling{};
            const auto used = processStatusBytes(readSystemFile("/proc/self/status").value_or(""), limit.usage);
            rlimit lowered{};
            ::getrlimit(limit.resource, &lowered);
            lowered.rlim_cur = used.value_or(0) + 64 * MiB;
            if (used && ::setrlimit(limit.resource, &lowered) == 0) ceiling = currentMemoryCeiling(cgroup.sources());
            const bool sent = ::write(pipeEnds[1], &ceiling, sizeof ceiling) == static_cast<ssize_t>(sizeof ceiling);
            ::_exit(sent ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        ::close(pipeEnds[1]);
        MemoryCeiling ceiling{};
        const bool received = ::read(pipeEnds[0], &ceiling, sizeof ceiling) == static_cast<ssize_t>(sizeof ceiling);
        ::close(pipeEnds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(received);
        const std::uint64_t left = ceiling.*limit.bound;
        EXPECT_LE(left, 64 * MiB);
        EXPECT_GE(left, 56 * MiB);
        EXPECT_EQ(ceiling.lowest(), left);
    }
}

// A process's cgroups as files, and what their memory limits leave it.
struct MemoryCgroupFixture {
    std::string name;
    std::string ownCgroups;
    std::string mountInfo;
    std::map<std::string, std::string> files;  // path below the fixture's root: text
    std::uint64_t machineSwap;
    std::uint64_t room;
};

// `count` MiB as a cgroup file holds it: in bytes, one line.
std::string mebibytes(std::uint64_t count) { return std::to_string(count * MiB) + "\n"; }

const std::string unifiedJob = "sys/fs/cgroup/app.slice/run.scope/";
const std::string unifiedParent = "sys/fs/cgroup/app.slice/";
const std::string versionOneJob = "sys/fs/cgroup/memory/job/";
// A hybrid machine: the memory controller on its own version-1 hierarchy, the unified one
// without it.
const std::string versionOneCgroups = "9:memory:/job\n4:cpu,cpuacct:/job\n0::/job\n";
const std::string versionOneMounts =
    test::memoryCgroupMount + "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

const std::vector<MemoryCgroupFixture> memoryCgroupFixtures = {
    {"UnifiedMaxIsNoLimit",
     "0::/app.slice/run.scope\n",
     test::unifiedCgroupMount,
     {{unifiedJob + "memory.max", "max\n"}, {unifiedJob + "memory.current", mebibytes(512)}},
     0,
     unbounded},
    {"UnifiedRootWithoutFiles", "0::/\n", test::unifiedCgroupMount, {}, 0, unbounded},
    {"UnifiedLimitLessCurrent",
     "0::/app.slice/run.scope\n",
     test::unifiedCgroupMount,
     {{unifiedJob + "memory.max", mebibytes(2048)}, {unifiedJob + "memory.current", mebibytes(512)}},
     0,
     1536 * MiB},
    // The cache of files read (a model's among them) is dropped before the limit kills.
    {"UnifiedFileCacheIsNotHeld",
     "0::/app.slice/run.scope\n",
     test::unifiedCgroupMount,
     {{unifiedJob + "memory.max", mebibytes(2048)},
      {unifiedJob + "memory.current", mebibytes(1536)},
      {unifiedJob + "memory.stat",
       "anon 268435456\nfile 1342177280\nactive_file 536870912\ninactive_file "
       "805306368\nshmem 0\n"}},
     0,
     1792 * MiB},
    {"UnifiedTighterLimitAbove",
     "0::/app.slice/run.scope\n",
     test::unifiedCgroupMount,
     {{unifiedJob + "memory.max", mebibytes(4096)},
      {unifiedJob + "memory.current", mebibytes(1024)},
      {unifiedParent + "memory.max", mebibytes(2048)},
      {unifiedParent + "memory.current", mebibytes(1536)}},
     0,
     512 * MiB},
    // A container's own namespace: its cgroup is the root of what it sees.
    {"UnifiedContainerRoot",
     "0::/\n",
     test::unifiedCgroupMount,
     {{"sys/fs/cgroup/memory.max", mebibytes(1024)}, {"sys/fs/cgroup/memory.current", mebibytes(256)}},
     0,
     768 * MiB},
    {"UnifiedOverTheLimit",
     "0::/app.slice/run.scope\n",
     test::unifiedCgroupMount,
     {{unifiedJob + "memory.max", mebibytes(1024)}, {unifiedJob + "memory.current", mebibytes(1100)}},
     0,
     0},
    {"UnifiedUnreadableUseLeavesTheLimit",
     "0::/app.slice/run.scope\n",
     test::unifiedCgroupMount,
     {{unifiedJob + "memory.max", mebibytes(1024)}, {unifiedJob + "memory.current", "lots\n"}},
     0,
     1024 * MiB},
    {"UnifiedMalformedLimitsAreNone",
     "0::/app.slice/run.scope\n",
     test::unifiedCgroupMount,
     {{unifiedJob + "memory.max", "1G\n"},
      {unifiedJob + "memory.current", mebibytes(256)},
      {unifiedParent + "memory.max", "-1\n"},
      {"sys/fs/cgroup/memory.max", ""}},
     0,
     unbounded},
    // At its limit the kernel swaps the cgroup out, as far as its swap limit and the machine's
    // swap allow.
    {"UnifiedSwapLimitAdds",
     "0::/app.slice/run.scope\n",
     test::unifiedCgroupMount,
     {{unifiedJob + "memory.max", mebibytes(1024)},
      {unifiedJob + "memory.current", mebibytes(256)},
      {unifiedJob + "memory.swap.max", mebibytes(512)},
      {unifiedJob + "memory.swap.current", mebibytes(128)}},
     1024 * MiB,
     (768 + 384) * MiB},
    {"UnifiedSwapNoMoreThanTheMachines",
     "0::/app.slice/run.scope\n",
     test::unifiedCgroupMount,
     {{unifiedJob + "memory.max", mebibytes(1024)},
      {unifiedJob + "memory.current", mebibytes(256)},
      {unifiedJob + "memory.swap.max", "max\n"}},
     256 * MiB,
     (768 + 256) * MiB},
    {"UnifiedNoSwapAbove",
     "0::/app.slice/run.scope\n",
     test::unifiedCgroupMount,
     {{unifiedJob + "memory.max", mebibytes(1024)},
      {unifiedJob + "memory.current", mebibytes(256)},
      {unifiedJob + "memory.swap.max", "max\n"},
      {unifiedParent + "memory.swap.max", "0\n"}},
     1024 * MiB,
     768 * MiB},
    {"UnifiedSwapLimitAloneIsNoLimit",
     "0::/app.slice/run.scope\n",
     test::unifiedCgroupMount,
     {{unifiedJob + "memory.max", "max\n"}, {unifiedJob + "memory.swap.max", "0\n"}},
     1024 * MiB,
     unbounded},
    // Version 1 writes "no limit" as the largest number of pages it keeps.
    {"VersionOneHugeIsNoLimit",
     versionOneCgroups,
     versionOneMounts,
     {{versionOneJob + "memory.limit_in_bytes", "9223372036854771712\n"},
      {versionOneJob + "memory.usage_in_bytes", mebibytes(512)}},
     0,
     unbounded},
    // The totals count the cgroups below it, as the usage does; the bare names only its own.
    {"VersionOneLimitLessUsageAndFileCache",
     versionOneCgroups,
     versionOneMounts,
     {{versionOneJob + "memory.limit_in_bytes", mebibytes(2048)},
      {versionOneJob + "memory.usage_in_bytes", mebibytes(1024)},
      {versionOneJob + "memory.stat",
       "cache 536870912\nactive_file 4096\ninactive_file 4096\ntotal_cache "
       "536870912\ntotal_active_file 268435456\ntotal_inactive_file 268435456\n"}},
     0,
     1536 * MiB},
    {"VersionOneSwapUpToTheMachines",
     versionOneCgroups,
     versionOneMounts,
     {{versionOneJob + "memory.limit_in_bytes", mebibytes(1024)},
      {versionOneJob + "memory.usage_in_bytes", mebibytes(256)},
      {versionOneJob + "memory.memsw.limit_in_bytes", "9223372036854771712\n"},
      {versionOneJob + "memory.memsw.usage_in_bytes", mebibytes(256)}},
     512 * MiB,
     (768 + 512) * MiB},
    {"VersionOneMemoryAndSwapLimit",
     versionOneCgroups,
     versionOneMounts,
     {{versionOneJob + "memory.limit_in_bytes", mebibytes(1024)},
      {versionOneJob + "memory.usage_in_bytes", mebibytes(256)},
      {versionOneJob + "memory.memsw.limit_in_bytes", mebibytes(1280)},
      {versionOneJob + "memory.memsw.usage_in_bytes", mebibytes(384)}},
     1024 * MiB,
     896 * MiB},
    // A container that sees only its own part of the hierarchy, mounted at the usual place.
    {"VersionOneMountOfTheCgroupItself",
     "9:memory:/docker/abc\n",
     "40 31 0:32 /docker/abc /sys/fs/cgroup/memory ro,relatime master:1 - cgroup cgroup rw,memory\n",
     {{"sys/fs/cgroup/memory/memory.limit_in_bytes", mebibytes(1024)},
      {"sys/fs/cgroup/memory/memory.usage_in_bytes", mebibytes(0)}},
     0,
     1024 * MiB},
    // Limits of a hierarchy without the memory controller bound no memory.
    {"VersionOneOtherController",
     "4:cpu,cpuacct:/job\n",
     "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n",
     {{"sys/fs/cgroup/cpu,cpuacct/job/memory.limit_in_bytes", mebibytes(64)}},
     0,
     unbounded},
    {"MalformedProcFiles",
     "garbage\n9:memory\n",
     "35 31 0:32 / /sys/fs/cgroup/memory rw cgroup\n",
     {{versionOneJob + "memory.limit_in_bytes", mebibytes(64)}},
     0,
     unbounded},
};

class CgroupMemoryRoomTest : public ::testing::TestWithParam<MemoryCgroupFixture> {};

TEST_P(CgroupMemoryRoomTest, WhatTheLimitsOfTheProcessCgroupAndThoseAboveLeave) {
    const MemoryCgroupFixture& fixture = GetParam();
    const test::CgroupTree tree(fixture.ownCgroups, fixture.mountInfo, fixture.files);
    EXPECT_EQ(cgroupMemoryRoom(tree.sources(), fixture.machineSwap), fixture.room);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CgroupMemoryRoomTest, ::testing::ValuesIn(memoryCgroupFixtures),
                         [](const ::testing::TestParamInfo<MemoryCgroupFixture>& info) { return info.param.name; });

// A container's limit far below the machine is what the process can get; the process limits'
// bounds stay as they were.
TEST(MemoryCeilingTest, ACgroupLimitBelowTheMachineBoundsIt) {
    const test::CgroupTree limited("0::/job\n", test::unifiedCgroupMount,
                                   {{"sys/fs/cgroup/job/memory.max", mebibytes(64)},
                                    {"sys/fs/cgroup/job/memory.current", mebibytes(16)},
                                    {"sys/fs/cgroup/job/memory.swap.max", "0\n"}});
    const MemoryCeiling ceiling = currentMemoryCeiling(limited.sources());
    const MemoryCeiling unlimited = currentMemoryCeiling(unlimitedCgroup().sources());
    EXPECT_EQ(ceiling.cgroup, 48 * MiB);
    EXPECT_EQ(ceiling.lowest(), 48 * MiB);
    EXPECT_EQ(unlimited.cgroup, unbounded);
    EXPECT_EQ(ceiling.addressSpace, unlimited.addressSpace);
    EXPECT_GT(unlimited.lowest(), 48 * MiB);
}

}  // namespace
}  // namespace norvel2
