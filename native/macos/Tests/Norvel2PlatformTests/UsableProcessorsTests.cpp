/*
 * Checks how the number of usable processors is found: the thread's affinity mask, narrowed by a
 * CPU quota from the process's cgroups. The quota parsers turn cgroup v2 cpu.max text, or cgroup
 * v1 quota and period files, into a processor count rounded up, and anything malformed counts as
 * no quota. cgroupCpuQuota is fed a whole process view that CgroupTree lays out as files from each
 * fixture, to check how own cgroups, mount points and the hierarchy above combine. A last test
 * narrows one thread's affinity and checks that only that thread sees the smaller count.
 */
#include "CgroupTree.h"
#include "Norvel2Platform/Process/UsableProcessors.h"
#include "RestrictedProcessors.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvel2 {
namespace {

TEST(UsableProcessorsTest, CpuMaxTextInProcessorsRoundedUp) {
    // Quota over period, rounded up: 150000/100000 is 1.5 and gives 2, and 1000/100000 gives 1. A
    // zero quota or period, missing or extra fields, doubled spaces, signs, exponents and numbers
    // too large to parse all give no quota rather than a count.
    const std::vector<std::pair<std::string, std::optional<unsigned>>> table = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2},
        {"200000 100000", 2},
        {"150000 100000\n", 2},
        {"50000 100000\n", 1},
        {"1000 100000\n", 1},
        {"800000 100000\n", 8},
        // Malformed: counts as no quota.
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"200000\n", std::nullopt},
        {"200000 100000 1\n", std::nullopt},
        {"200000  100000\n", std::nullopt},
        {"-200000 100000\n", std::nullopt},
        {"0 100000\n", std::nullopt},
        {"200000 0\n", std::nullopt},
        {"2e5 100000\n", std::nullopt},
        {"max\n", std::nullopt},
        {"99999999999999999999999 100000\n", std::nullopt},
    };
    for (const auto& [text, processors] : table) EXPECT_EQ(cpuMaxQuota(text), processors) << '"' << text << '"';
}

TEST(UsableProcessorsTest, CfsQuotaAndPeriodInProcessorsRoundedUp) {
    struct Case {
        std::string quota, period;
        std::optional<unsigned> processors;
    };
    const std::vector<Case> table = {
        {"-1\n", "100000\n", std::nullopt}, {"200000\n", "100000\n", 2},        {"250000\n", "100000\n", 3},
        {"10000\n", "100000\n", 1},         {"", "100000\n", std::nullopt},     {"200000\n", "", std::nullopt},
        {"200000\n", "0\n", std::nullopt},  {"-5\n", "100000\n", std::nullopt}, {"two\n", "100000\n", std::nullopt},
    };
    for (const auto& c : table) EXPECT_EQ(cfsQuota(c.quota, c.period), c.processors) << c.quota << "/" << c.period;
}

// A process's view of its cgroups, written as files: /proc/self/cgroup, /proc/self/mountinfo and
// the cgroup files below the mount points.
struct CgroupFixture {
    std::string name;
    std::string ownCgroups;
    std::string mountInfo;
    std::map<std::string, std::string> files;  // path below the fixture's root: text
    // The expected result; nullopt where no quota applies or the view cannot be read.
    std::optional<unsigned> quota;
};

const std::string& unifiedMount = test::unifiedCgroupMount;
// A mountinfo line for a v1 mount of the cpu and cpuacct controllers at
// /sys/fs/cgroup/cpu,cpuacct.
const std::string cpuMount = "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n";
const std::string& memoryMount = test::memoryCgroupMount;

// Each fixture changes one thing about the view. Quotas are taken along the path from the
// process's own cgroup upward, and the smallest wins: in UnifiedTighterQuotaAbove the own 4
// processors lose to the parent's 1.5, rounded up to 2. In VersionOneCpuController only the cpu
// controller's mount is read, so the memory mount's files are ignored and the result is 3. A
// cgroup path that leaves the root, or lies outside the mount's root, gives no quota. With both
// hierarchies, v2's 1 beats v1's 3. The \040 in a mount point stands for a space.
const std::vector<CgroupFixture> cgroupFixtures = {
    {"UnifiedWithoutLimit",
     "0::/app.slice/run.scope\n",
     unifiedMount,
     {{"sys/fs/cgroup/app.slice/run.scope/cpu.max", "max 100000\n"},
      {"sys/fs/cgroup/app.slice/cpu.max", "max 100000\n"}},
     std::nullopt},
    {"UnifiedOwnQuota",
     "0::/app.slice/run.scope\n",
     unifiedMount,
     {{"sys/fs/cgroup/app.slice/run.scope/cpu.max", "200000 100000\n"},
      {"sys/fs/cgroup/app.slice/cpu.max", "max 100000\n"}},
     2},
    {"UnifiedTighterQuotaAbove",
     "0::/app.slice/run.scope\n",
     unifiedMount,
     {{"sys/fs/cgroup/app.slice/run.scope/cpu.max", "400000 100000\n"},
      {"sys/fs/cgroup/app.slice/cpu.max", "150000 100000\n"}},
     2},
    {"UnifiedMalformedIsNoQuota",
     "0::/app.slice/run.scope\n",
     unifiedMount,
     {{"sys/fs/cgroup/app.slice/run.scope/cpu.max", "lots\n"}},
     std::nullopt},
    {"UnifiedRootWithoutFile", "0::/\n", unifiedMount, {}, std::nullopt},
    // A container's own namespace: its cgroup is the root of what it sees.
    {"UnifiedContainerRoot", "0::/\n", unifiedMount, {{"sys/fs/cgroup/cpu.max", "300000 100000\n"}}, 3},
    {"UnifiedCgroupOfAnotherNamespace",
     "0::/../other\n",
     unifiedMount,
     {{"sys/fs/cgroup/cpu.max", "300000 100000\n"}, {"sys/fs/other/cpu.max", "100000 100000\n"}},
     std::nullopt},
    {"VersionOneCpuController",
     "5:memory:/job\n4:cpu,cpuacct:/job\n0::/\n",
     memoryMount + cpuMount,
     {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/memory/job/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/memory/job/cpu.cfs_period_us", "100000\n"}},
     3},
    {"VersionOneWithoutLimit",
     "4:cpu,cpuacct:/job\n",
     cpuMount,
     {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
     std::nullopt},
    // A container that sees only its own part of the hierarchy, mounted at the usual place.
    {"VersionOneMountOfTheCgroupItself",
     "4:cpu,cpuacct:/docker/abc\n",
     "40 31 0:29 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,relatime master:1 - cgroup cgroup rw,cpu,cpuacct\n",
     {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
     2},
    {"VersionOneCgroupOutsideTheMount",
     "4:cpu,cpuacct:/elsewhere\n",
     "40 31 0:29 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,relatime - cgroup cgroup rw,cpu,cpuacct\n",
     {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
     std::nullopt},
    {"BothHierarchiesTightestWins",
     "4:cpu:/job\n0::/job\n",
     unifiedMount + "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n",
     {{"sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "300000\n"},
      {"sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/job/cpu.max", "100000 100000\n"}},
     1},
    {"EscapedMountPoint",
     "0::/job\n",
     "30 24 0:26 / /cgroup\\040two rw - cgroup2 none rw\n",
     {{"cgroup two/job/cpu.max", "200000 100000\n"}},
     2},
    {"MalformedMountInfo",
     "0::/job\n",
     "30 24 0:26 / /sys/fs/cgroup rw cgroup2\n\n - \n",
     {{"sys/fs/cgroup/job/cpu.max", "200000 100000\n"}},
     std::nullopt},
    {"MalformedOwnCgroups",
     "garbage\n0:/job\n::\n",
     unifiedMount,
     {{"sys/fs/cgroup/job/cpu.max", "200000 100000\n"}},
     std::nullopt},
};

class CgroupQuotaTest : public ::testing::TestWithParam<CgroupFixture> {};

TEST_P(CgroupQuotaTest, QuotaOfTheProcessCgroupAndThoseAbove) {
    const CgroupFixture& fixture = GetParam();
    // CgroupTree lays the fixture out as files; sources() points cgroupCpuQuota at them in place
    // of the process's own view.
    const test::CgroupTree tree(fixture.ownCgroups, fixture.mountInfo, fixture.files);
    EXPECT_EQ(cgroupCpuQuota(tree.sources()), fixture.quota);
}

// Names each instance after its fixture, so a failure reports, say, UnifiedOwnQuota instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Fixtures, CgroupQuotaTest, ::testing::ValuesIn(cgroupFixtures),
                         [](const ::testing::TestParamInfo<CgroupFixture>& info) { return info.param.name; });

TEST(UsableProcessorsTest, MissingProcFilesMeanNoQuota) {
    test::TemporaryFolder folder("cgroup");
    // Neither proc file exists: the result is no quota rather than an error.
    EXPECT_EQ(cgroupCpuQuota({.ownCgroups = folder / "absent", .mountInfo = folder / "absent", .root = folder.path()}),
              std::nullopt);
}

TEST(UsableProcessorsTest, CountFollowsTheThreadsAffinityMask) {
    const unsigned allowed = static_cast<unsigned>(test::allowedProcessors().size());
    // The machine that runs the test may set a quota of its own.
    const auto withQuota = [quota = cgroupCpuQuota()](unsigned count) {
        return std::min(count, quota.value_or(count));
    };
    EXPECT_EQ(affinityProcessorCount(), allowed);
    EXPECT_EQ(usableProcessorCount(), withQuota(allowed));
    // Counts above what the machine allows cannot be set and are skipped.
    for (unsigned count : {1u, 2u}) {
        if (count > allowed) continue;
        test::onThreadWithProcessors(count, [&] {
            EXPECT_EQ(affinityProcessorCount(), count);
            EXPECT_EQ(usableProcessorCount(), withQuota(count));
        });
    }
    // The restriction stayed on that thread.
    EXPECT_EQ(affinityProcessorCount(), allowed);
}

}  // namespace
}  // namespace norvel2
