#pragma once

// Starts one helper per cap on its address space or its descriptors, side by side, ends them all
// one way and tells how each start and each end went: a helper short of memory, threads or
// descriptors must still either say "hello" and end when asked, or end at once with a status and
// a line.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvel2::test {

// How the sweep asks every helper that said "hello" to end.
enum class SweepEnding {
    endOfInput,  // the test closes its end of the helper's standard input
    shutdown,    // "Shutdown"; the test keeps the input open
    ownerDeath,  // the helper's owner (a stand-in the test kills) dies; the input stays open
};

const char* sweepEndingName(SweepEnding ending);

// What the sweep caps.
enum class SweepLimit {
    addressSpace,  // RLIMIT_AS, caps in MiB
    descriptors,   // RLIMIT_NOFILE, caps in descriptors
};

struct CapOutcome {
    SweepLimit limit = SweepLimit::addressSpace;
    uint64_t cap = 0;
    bool hello = false;
    bool acknowledged = false;  // with SweepEnding::shutdown: its "Ack" came
    std::optional<int> status;  // the exit status or 128 + signal; none when still running at the deadline
    bool diedOfSignal = false;
    bool endedBeforeAsked = false;  // said "hello", then ended before the sweep asked it to
    // From the ending (or, for a helper that said no "hello" or ended before it was asked, from
    // its start) to its end, or to the deadline when it did not end.
    long long milliseconds = 0;
    std::string diagnostics;  // everything it wrote to standard error

    // "cap 80 MiB", "cap 12 descriptors".
    std::string capName() const;
    // "cap 80 MiB: hello yes, exit 0, 41 ms after the end of input" and the like.
    std::string summary(SweepEnding ending) const;
    // The first of its diagnostic lines (empty when it wrote none), for a summary of a failure.
    std::string firstLine() const;
};

struct SweepPlan {
    std::string program;
    // The helper's arguments for an owner.
    std::function<std::vector<std::string>(pid_t owner)> arguments;
    // Extra NAME=value entries of the helper started under `cap`; none when empty.
    std::function<std::vector<std::string>(uint64_t cap)> environment{};
    SweepLimit limit = SweepLimit::addressSpace;
    std::vector<uint64_t> caps;  // in the limit's unit
    SweepEnding ending = SweepEnding::endOfInput;
    // For all hellos together, and for all ends together.
    std::chrono::milliseconds helloDeadline = std::chrono::seconds(10);
    std::chrono::milliseconds endDeadline = std::chrono::seconds(10);
};

// One outcome per cap, in the plan's order. Helpers still running at the deadline are killed.
std::vector<CapOutcome> sweepCaps(const SweepPlan& plan);

// The caps from `first` to `last`, `step` apart (`last` included when a step lands on it).
std::vector<uint64_t> capsFrom(uint64_t first, uint64_t last, uint64_t step);

}  // namespace norvel2::test
