// The inference helper started as a careless parent may start it: its end signals blocked in
// the inherited mask, a non-blocking standard input, standard streams closed, an address space
// too small for all it wants. Whatever the start left, a helper that said "hello" ends when
// asked; one that could not start ends with a status and a line.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "AddressSpaceSweep.h"
#include "HelperProcess.h"
#include "InferenceTestSupport.h"
#include "SanitizerBuild.h"
#include "StartRows.h"

namespace norvel2::test {
namespace {

// --- end signals blocked by the parent ---------------------------------------------------

class InferenceBlockedEndSignalProcessTest : public ::testing::TestWithParam<BlockedSignalRow> {};

// A parent that blocked the end signals for itself and started the helper without restoring
// its mask, then terminates it: the helper dies of the signal rather than leaving it pending.
TEST_P(InferenceBlockedEndSignalProcessTest, DiesOfTheSignal) {
    const BlockedSignalRow& row = GetParam();
    ProfileFolder folder;
    auto helper = startHelper(folder, {.blockedSignals = row.blocked}, ::getpid());
    ASSERT_FALSE(readHello(helper).empty()) << helper.diagnostics();

    ::kill(helper.pid(), row.signal);
    const auto status = helper.waitExit(10s);
    ASSERT_TRUE(status) << "still running 10 s after " << ::strsignal(row.signal) << "; " << helper.diagnostics();
    EXPECT_EQ(*status, 128 + row.signal) << helper.diagnostics();
    EXPECT_TRUE(helper.diedOfSignal());
}

INSTANTIATE_TEST_SUITE_P(Signals, InferenceBlockedEndSignalProcessTest,
                         ::testing::Values(BlockedSignalRow{"NothingBlocked", SIGTERM, {}},
                                           BlockedSignalRow{"Sigterm", SIGTERM, {SIGTERM}},
                                           BlockedSignalRow{"Sigint", SIGINT, {SIGINT}},
                                           BlockedSignalRow{"Sighup", SIGHUP, {SIGHUP}}),
                         startRowName<BlockedSignalRow>);

// --- a non-blocking standard input --------------------------------------------------------

class InferenceNonBlockingInputProcessTest : public ::testing::TestWithParam<InputRow> {};

// A parent that shares a non-blocking pipe or socket as the helper's standard input: nothing to
// read yet is not the end of input, nor an invalid frame. The helper waits for input, answers,
// leaves the shared description as it found it, and ends with 0 when the input ends.
TEST_P(InferenceNonBlockingInputProcessTest, WaitsForInputAndAnswers) {
    ProfileFolder folder;
    auto helper = startHelper(folder, {.input = GetParam().input}, ::getpid());
    expectWaitsForInputAndAnswers(helper, GetParam().input);
}

INSTANTIATE_TEST_SUITE_P(Inputs, InferenceNonBlockingInputProcessTest, ::testing::ValuesIn(startInputRows),
                         startRowName<InputRow>);

// --- standard streams closed at exec ------------------------------------------------------

class InferenceClosedStreamsProcessTest : public ::testing::TestWithParam<ClosedStreamsRow> {};

// A parent that closed some of descriptors 0 to 2 before starting the helper: a closed input is
// an input at its end, a closed output or error a stream nobody reads. Nothing the helper opens
// itself takes their place: standard error holds only diagnostic lines and standard output
// only frames, and the helper ends with 0 at the end of input.
TEST_P(InferenceClosedStreamsProcessTest, OnlyLinesAndFramesAndStatusZeroAtTheEndOfInput) {
    const ClosedStreamsRow& row = GetParam();
    ProfileFolder folder;
    auto helper = startHelper(folder, {.closedAtExec = row.closed}, ::getpid());
    expectOnlyLinesAndFramesAndStatusZero(helper, row);
}

INSTANTIATE_TEST_SUITE_P(Streams, InferenceClosedStreamsProcessTest, ::testing::ValuesIn(startClosedStreamsRows),
                         startRowName<ClosedStreamsRow>);

// --- an address space too small ----------------------------------------------------------

class InferenceAddressSpaceProcessTest : public ::testing::TestWithParam<SweepRow> {};

// Denser low down, where the start itself runs short. Below about 37 MiB the kernel cannot even
// load the program, which then dies of SIGSEGV in exec: no cap reaches that far.
const std::vector<uint64_t> inferenceCapsMiB = {48,  56,  64,  72,  80,  96,  112, 128, 144, 160, 176, 192,
                                                208, 224, 240, 256, 272, 288, 304, 320, 336, 352, 368, 376};

// Caps from too small to start at all to enough for everything: every helper that said "hello"
// ends with 0 when asked, and one that could not start ends at once with a status and a line.
// None dies of a signal (an abort on the way in or out), none outlives what should end it.
TEST_P(InferenceAddressSpaceProcessTest, EveryHelperEndsWithAStatus) {
    if (sanitizerBuild) GTEST_SKIP() << "the sanitizers reserve more address space than any cap leaves";
    const SweepRow& row = GetParam();
    ProfileFolder folder;
    const auto outcomes =
        sweepCaps({.program = inferenceProgram(),
                   .arguments =
                       [&](pid_t owner) {
                           return std::vector<std::string>{folder.audio().string(), std::to_string(owner)};
                       },
                   .caps = inferenceCapsMiB,
                   .ending = row.ending});
    expectEveryHelperEndsWithAStatus("inference helper", row.ending, outcomes);
}

INSTANTIATE_TEST_SUITE_P(Endings, InferenceAddressSpaceProcessTest, ::testing::ValuesIn(startSweepRows),
                         startRowName<SweepRow>);

}  // namespace
}  // namespace norvel2::test
