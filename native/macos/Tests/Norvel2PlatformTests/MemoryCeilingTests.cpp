// The memory a process can still get: the machine's memory and swap, and what the address-space
// and data limits leave beyond what the process already holds.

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
#include <optional>
#include <string>
#include <vector>

namespace norvel2 {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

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

TEST(MemoryCeilingTest, WithoutLimitsTheMachineBoundsIt) {
    struct sysinfo info {};
    ASSERT_EQ(::sysinfo(&info), 0);
    const MemoryCeiling ceiling = currentMemoryCeiling();
    EXPECT_EQ(ceiling.machine, (std::uint64_t{info.totalram} + info.totalswap) * info.mem_unit);
    rlimit addressSpace{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &addressSpace), 0);
    if (addressSpace.rlim_cur == RLIM_INFINITY) {
        EXPECT_EQ(ceiling.addressSpace, unbounded);
    }
    EXPECT_EQ(ceiling.lowest(), std::min({ceiling.machine, ceiling.addressSpace, ceiling.data}));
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
            if (used && ::setrlimit(limit.resource, &lowered) == 0) ceiling = currentMemoryCeiling();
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

}  // namespace
}  // namespace norvel2
