#pragma once

// What the start rows of both helpers share: a helper started as a careless parent may start it
// (end signals blocked, a non-blocking standard input, standard streams closed, an address space
// too small, too few descriptors) must still answer, and end with a status when asked. Each
// helper's tests start it their own way and hand it here for the checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "AddressSpaceSweep.h"
#include "HelperProcess.h"

namespace norvel2::test {

struct BlockedSignalRow {
    const char* name;
    int signal;                // the end signal the test sends once the helper runs
    std::vector<int> blocked;  // in the mask the helper inherits
};

struct InputRow {
    const char* name;
    HelperProcess::StandardInput input;
};

struct ClosedStreamsRow {
    const char* name;
    std::vector<int> closed;  // among 0 to 2

    bool closes(int fd) const { return std::find(closed.begin(), closed.end(), fd) != closed.end(); }
};

struct SweepRow {
    const char* name;
    SweepEnding ending;
};

// Which helper a row of a shared table starts.
enum class StartedHelper { system, inference };

// A helper started short of descriptors, as its main process may start it.
struct DescriptorCapRow {
    const char* name;
    StartedHelper helper;
    // The system helper with its desktop control socket and pasteboard record, as the main job
    // starts it: both take descriptors of their own before "hello".
    bool desktopSetUp = false;
};

inline void PrintTo(const BlockedSignalRow& row, std::ostream* out) { *out << row.name; }
inline void PrintTo(const InputRow& row, std::ostream* out) { *out << row.name; }
inline void PrintTo(const ClosedStreamsRow& row, std::ostream* out) { *out << row.name; }
inline void PrintTo(const SweepRow& row, std::ostream* out) { *out << row.name; }
inline void PrintTo(const DescriptorCapRow& row, std::ostream* out) { *out << row.name; }

// The start conditions both helpers are tried under, the same rows for each.
inline const std::vector<InputRow> startInputRows = {
    {"BlockingPipe", HelperProcess::StandardInput::pipe},
    {"NonBlockingPipe", HelperProcess::StandardInput::nonBlockingPipe},
    {"NonBlockingSocket", HelperProcess::StandardInput::nonBlockingSocket},
};
inline const std::vector<ClosedStreamsRow> startClosedStreamsRows = {
    {"InputAndOutput", {0, 1}}, {"Input", {0}}, {"Output", {1}}, {"Error", {2}}, {"All", {0, 1, 2}},
};
inline const std::vector<SweepRow> startSweepRows = {
    {"EndOfInput", SweepEnding::endOfInput},
    {"Shutdown", SweepEnding::shutdown},
    {"OwnerDeath", SweepEnding::ownerDeath},
};

// The descriptor caps of both helpers: from the standard streams alone, where no start can get
// anything it needs, to more than every start takes before its "hello".
inline const std::vector<uint64_t> startDescriptorCaps = capsFrom(3, 20, 1);
inline const std::vector<DescriptorCapRow> startDescriptorRows = {
    {"SystemWithDesktop", StartedHelper::system, true},
    {"System", StartedHelper::system},
    {"Inference", StartedHelper::inference},
};
// The rows of one helper, for its own tests.
std::vector<DescriptorCapRow> descriptorRowsOf(StartedHelper helper);
// Why a sanitizer build skips them.
inline constexpr const char* descriptorSanitizerReason =
    "the leak check at a helper's exit needs descriptors of its own, which the cap refuses it, and its "
    "failure would replace the helper's own status";

// The test name of a start row: its own name.
template <typename Row>
std::string startRowName(const ::testing::TestParamInfo<Row>& info) {
    return std::string(info.param.name);
}

// A helper started on a standard input of `input`'s kind: nothing to read yet is not the end of
// input, nor an invalid frame. It says hello, waits for input, answers a frame that comes in two
// writes and a whole one, leaves a shared description non-blocking as it found it, and ends
// with 0 when the input ends.
void expectWaitsForInputAndAnswers(HelperProcess& helper, HelperProcess::StandardInput input);

// A helper started with the descriptors of `row` closed: what can be read of it is a hello and
// an answer (output open; input open too for the answer), standard error holds only diagnostic
// lines and standard output only frames, and it ends with 0 at the end of input.
void expectOnlyLinesAndFramesAndStatusZero(HelperProcess& helper, const ClosedStreamsRow& row);

// The outcomes of an address-space sweep of the helper called `helperName`, ended the
// `ending` way: each is printed; every helper that said "hello" ended with 0 when asked, and
// one that could not start ended with a status and a line; none died of a signal or outlived
// what should end it; the highest cap let the helper start.
void expectEveryHelperEndsWithAStatus(const std::string& helperName, SweepEnding ending,
                                      const std::vector<CapOutcome>& outcomes);

// As expectEveryHelperEndsWithAStatus, and more strictly for a start short of what it needs:
// every helper that said no "hello" ended with the start's refusal (71 and the line
// "HELPER_START_FAILED"), and the sweep crossed the edge (its lowest cap let no helper start).
void expectRefusedStartsOrStatusZero(const std::string& helperName, SweepEnding ending,
                                     const std::vector<CapOutcome>& outcomes);

}  // namespace norvel2::test
