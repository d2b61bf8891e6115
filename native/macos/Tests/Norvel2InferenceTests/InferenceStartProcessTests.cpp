// The inference helper started as a careless parent may start it: its end signals blocked in
// the inherited mask, a non-blocking standard input, standard streams closed, an address space
// too small for all it wants. Whatever the start left, a helper that said "hello" ends when
// asked; one that could not start ends with a status and a line.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "AddressSpaceSweep.h"
#include "HelperProcess.h"
#include "InferenceTestSupport.h"
#include "SanitizerBuild.h"
#include "StreamText.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

// --- end signals blocked by the parent ---------------------------------------------------

struct InferenceBlockedSignalRow {
    const char* name;
    int signal;                // sent once the helper has said hello
    std::vector<int> blocked;  // in the mask the helper inherits
};

void PrintTo(const InferenceBlockedSignalRow& row, std::ostream* out) { *out << row.name; }

class InferenceBlockedEndSignalProcessTest : public ::testing::TestWithParam<InferenceBlockedSignalRow> {};

// A parent that blocked the end signals for itself and started the helper without restoring
// its mask, then terminates it: the helper dies of the signal rather than leaving it pending.
TEST_P(InferenceBlockedEndSignalProcessTest, DiesOfTheSignal) {
    const InferenceBlockedSignalRow& row = GetParam();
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
                         ::testing::Values(InferenceBlockedSignalRow{"NothingBlocked", SIGTERM, {}},
                                           InferenceBlockedSignalRow{"Sigterm", SIGTERM, {SIGTERM}},
                                           InferenceBlockedSignalRow{"Sigint", SIGINT, {SIGINT}},
                                           InferenceBlockedSignalRow{"Sighup", SIGHUP, {SIGHUP}}),
                         [](const ::testing::TestParamInfo<InferenceBlockedSignalRow>& info) {
                             return std::string(info.param.name);
                         });

// --- a non-blocking standard input --------------------------------------------------------

struct InferenceInputRow {
    const char* name;
    HelperProcess::StandardInput input;
};

void PrintTo(const InferenceInputRow& row, std::ostream* out) { *out << row.name; }

class InferenceNonBlockingInputProcessTest : public ::testing::TestWithParam<InferenceInputRow> {};

// A parent that shares a non-blocking pipe or socket as the helper's standard input: nothing to
// read yet is not the end of input, nor an invalid frame. The helper waits for input, answers,
// leaves the shared description as it found it, and ends with 0 when the input ends.
TEST_P(InferenceNonBlockingInputProcessTest, WaitsForInputAndAnswers) {
    ProfileFolder folder;
    auto helper = startHelper(folder, {.input = GetParam().input}, ::getpid());
    const auto instance = readHello(helper);
    ASSERT_FALSE(instance.empty()) << helper.diagnostics();
    // Nothing is to happen within the second: the input is open and nothing has been sent.
    const auto early = helper.waitExit(1s);
    ASSERT_FALSE(early) << "ended with status " << *early
                        << " within a second, its input open: " << helper.diagnostics();

    // One frame in two writes, with nothing to read in between.
    const std::string frame = json{{"protocolVersion", 1},
                                   {"helperInstanceId", instance},
                                   {"messageType", "Ping"},
                                   {"payload", {{"sequence", 1}}},
                                   {"requestId", "halves"}}
                                  .dump() +
                              "\n";
    helper.sendRaw(frame.substr(0, frame.size() / 2));
    EXPECT_FALSE(helper.frameOfType("Ping", 200ms)) << "answered half a frame";
    helper.sendRaw(frame.substr(frame.size() / 2));
    const auto first = helper.frameOfType("Ping");
    ASSERT_TRUE(first) << "no answer to a Ping; " << helper.diagnostics();
    EXPECT_EQ((*first)["requestId"], "halves");
    EXPECT_EQ((*first)["payload"]["sequence"], 1);
    helper.send(instance, "Ping", {{"sequence", 2}}, "whole");
    const auto second = helper.frameOfType("Ping");
    ASSERT_TRUE(second) << "no answer to a second Ping; " << helper.diagnostics();
    EXPECT_EQ((*second)["requestId"], "whole");

    const auto flags = helper.inputStatusFlags();
    ASSERT_TRUE(flags) << "the helper's standard input is gone";
    if (GetParam().input != HelperProcess::StandardInput::pipe) {
        EXPECT_NE(*flags & O_NONBLOCK, 0) << "the helper changed the flags of a description its parent shares";
    }
    EXPECT_EQ(helper.diagnostics().find("INVALID"), std::string::npos) << helper.diagnostics();

    helper.closeInput();
    EXPECT_EQ(helper.waitExit(10s), 0) << helper.diagnostics();
    EXPECT_FALSE(helper.diedOfSignal());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, InferenceNonBlockingInputProcessTest,
    ::testing::Values(InferenceInputRow{"BlockingPipe", HelperProcess::StandardInput::pipe},
                      InferenceInputRow{"NonBlockingPipe", HelperProcess::StandardInput::nonBlockingPipe},
                      InferenceInputRow{"NonBlockingSocket", HelperProcess::StandardInput::nonBlockingSocket}),
    [](const ::testing::TestParamInfo<InferenceInputRow>& info) { return std::string(info.param.name); });

// --- standard streams closed at exec ------------------------------------------------------

struct InferenceClosedStreamsRow {
    const char* name;
    std::vector<int> closed;  // among 0 to 2

    bool closes(int fd) const { return std::find(closed.begin(), closed.end(), fd) != closed.end(); }
};

void PrintTo(const InferenceClosedStreamsRow& row, std::ostream* out) { *out << row.name; }

class InferenceClosedStreamsProcessTest : public ::testing::TestWithParam<InferenceClosedStreamsRow> {};

// A parent that closed some of descriptors 0 to 2 before starting the helper: a closed input is
// an input at its end, a closed output or error a stream nobody reads. Nothing the helper opens
// itself takes their place: standard error holds only diagnostic lines and standard output
// only frames, and the helper ends with 0 at the end of input.
TEST_P(InferenceClosedStreamsProcessTest, OnlyLinesAndFramesAndStatusZeroAtTheEndOfInput) {
    const InferenceClosedStreamsRow& row = GetParam();
    ProfileFolder folder;
    auto helper = startHelper(folder, {.closedAtExec = row.closed}, ::getpid());
    if (!row.closes(1)) {
        const auto instance = readHello(helper);
        EXPECT_FALSE(instance.empty()) << "no hello first; " << helper.diagnostics();
        if (!row.closes(0) && !instance.empty()) {
            helper.send(instance, "Ping", {{"sequence", 1}}, "ping");
            EXPECT_TRUE(helper.frameOfType("Ping")) << "no answer to a Ping; " << helper.diagnostics();
        }
    }
    if (!row.closes(0)) helper.closeInput();

    const auto status = helper.waitExit(10s);
    ASSERT_TRUE(status) << "still running 10 s after the end of input; " << helper.diagnostics();
    EXPECT_EQ(*status, 0) << helper.diagnostics();
    EXPECT_FALSE(helper.diedOfSignal());
    if (!row.closes(2)) {
        EXPECT_EQ(firstStrayLine(helper.diagnostics()), std::nullopt) << "standard error: " << helper.diagnostics();
    }
    if (!row.closes(1)) {
        EXPECT_EQ(firstLineThatIsNoFrame(helper.rawOutput()), std::nullopt)
            << "standard output: " << helper.rawOutput();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, InferenceClosedStreamsProcessTest,
    ::testing::Values(InferenceClosedStreamsRow{"InputAndOutput", {0, 1}}, InferenceClosedStreamsRow{"Input", {0}},
                      InferenceClosedStreamsRow{"Output", {1}}, InferenceClosedStreamsRow{"Error", {2}},
                      InferenceClosedStreamsRow{"All", {0, 1, 2}}),
    [](const ::testing::TestParamInfo<InferenceClosedStreamsRow>& info) { return std::string(info.param.name); });

// --- an address space too small ----------------------------------------------------------

struct InferenceSweepRow {
    const char* name;
    SweepEnding ending;
};

void PrintTo(const InferenceSweepRow& row, std::ostream* out) { *out << row.name; }

class InferenceAddressSpaceProcessTest : public ::testing::TestWithParam<InferenceSweepRow> {};

// Denser low down, where the start itself runs short. Below about 37 MiB the kernel cannot even
// load the program, which then dies of SIGSEGV in exec: no cap reaches that far.
const std::vector<uint64_t> inferenceCapsMiB = {48,  56,  64,  72,  80,  96,  112, 128, 144, 160, 176, 192,
                                                208, 224, 240, 256, 272, 288, 304, 320, 336, 352, 368, 376};

// Caps from too small to start at all to enough for everything: every helper that said "hello"
// ends with 0 when asked, and one that could not start ends at once with a status and a line.
// None dies of a signal (an abort on the way in or out), none outlives what should end it.
TEST_P(InferenceAddressSpaceProcessTest, EveryHelperEndsWithAStatus) {
    if (sanitizerBuild) GTEST_SKIP() << "the sanitizers reserve more address space than any cap leaves";
    const InferenceSweepRow& row = GetParam();
    ProfileFolder folder;
    const auto outcomes =
        sweepAddressSpace({.program = inferenceProgram(),
                           .arguments =
                               [&](pid_t owner) {
                                   return std::vector<std::string>{folder.audio().string(), std::to_string(owner)};
                               },
                           .capsMiB = inferenceCapsMiB,
                           .ending = row.ending});
    for (const CapOutcome& outcome : outcomes) {
        std::cout << "[ sweep    ] inference helper, " << sweepEndingName(row.ending) << ", "
                  << outcome.summary(row.ending) << std::endl;
    }
    for (const CapOutcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.summary(row.ending));
        if (!outcome.status) {
            ADD_FAILURE() << "still running; " << outcome.diagnostics;
            continue;
        }
        EXPECT_FALSE(outcome.diedOfSignal) << outcome.diagnostics;
        if (outcome.hello) {
            EXPECT_FALSE(outcome.endedBeforeAsked) << "ended on its own after its hello";
            EXPECT_EQ(*outcome.status, 0) << outcome.diagnostics;
        } else {
            EXPECT_NE(*outcome.status, 0) << "a start that failed ended as a success";
            EXPECT_FALSE(outcome.firstLine().empty()) << "a start that failed wrote no line";
        }
    }
    // The sweep reaches caps the helper starts under.
    ASSERT_FALSE(outcomes.empty());
    EXPECT_TRUE(outcomes.back().hello) << outcomes.back().diagnostics;
}

INSTANTIATE_TEST_SUITE_P(Endings, InferenceAddressSpaceProcessTest,
                         ::testing::Values(InferenceSweepRow{"EndOfInput", SweepEnding::endOfInput},
                                           InferenceSweepRow{"Shutdown", SweepEnding::shutdown},
                                           InferenceSweepRow{"OwnerDeath", SweepEnding::ownerDeath}),
                         [](const ::testing::TestParamInfo<InferenceSweepRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace norvel2::test
