// The system helper started as a careless parent may start it: its end signals blocked in the
// inherited mask, a non-blocking standard input, standard streams closed, an address space too
// small for all it wants. Whatever the start left, a helper that said "hello" ends when asked
// and gives the user's clipboard back first; one that could not start ends with a status and a
// line.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "AddressSpaceSweep.h"
#include "DesktopHelperFixture.h"
#include "HelperProcess.h"
#include "Norvel2Helper/TestDesktopSetup.h"
#include "PasteboardRecord.h"
#include "SanitizerBuild.h"
#include "StartRows.h"
#include "SystemHelperTestSupport.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

constexpr const char* startUsersText = "Notiz vor dem Diktat";
constexpr const char* startDictatedText = "Diktiert beim Start";

std::vector<std::string> typedArguments(pid_t owner) { return {"--typed", std::to_string(owner), "x"}; }

// --- end signals blocked by the parent ---------------------------------------------------

class BlockedEndSignalProcessTest : public ::testing::TestWithParam<BlockedSignalRow> {
protected:
    json control(const json& request) {
        auto answer = helper_->control(request);
        EXPECT_EQ(answer.value("ok", false), true) << request.dump() << " -> " << answer.dump();
        return answer;
    }

    // The user's text on the pasteboard, then a clipboard paste into a target that never reads:
    // the dictated text is lent and the user's items are aside. False, with the reason in
    // `failure`, when the paste did not get there.
    bool lendDictatedText(std::string& failure) {
        if (helper_->instance().empty()) return (failure = "no hello: " + helper_->process().diagnostics()), false;
        const auto editor =
            control({{"command", "launchApplication"}, {"name", "Notizen"}, {"bundleId", "com.example.notes"}})["pid"];
        control(
            {{"command", "addFields"}, {"pid", editor}, {"fields", {{{"text", "Hallo "}, {"ignoresWrites", true}}}}});
        control({{"command", "pasteboardWrite"}, {"text", startUsersText}});
        helper_->send("CaptureTarget", {{"sessionId", "S"}}, "target");
        const auto captured = helper_->reply("target");
        if (!captured || !(*captured)["payload"].contains("targetHandle")) {
            return (failure = captured ? captured->dump() : "no CaptureTarget reply"), false;
        }
        control({{"command", "pasteReadDelay"}, {"pid", editor}});
        helper_->send("PasteText",
                      {{"pasteId", "P"},
                       {"sessionId", "S"},
                       {"text", startDictatedText},
                       {"routing", "recordingTarget"},
                       {"targetHandle", (*captured)["payload"]["targetHandle"]},
                       {"restoreDelay", 5}},
                      "paste");
        const auto outcome = helper_->reply("paste");
        if (!outcome || (*outcome)["messageType"] != "PasteOutcome" || (*outcome)["payload"]["stage"] != "clipboard") {
            return (failure = outcome ? outcome->dump() : "no paste outcome: " + helper_->process().diagnostics()),
                   false;
        }
        if (!PasteboardRecord::read(recordPath_).lazyAtEnd()) return (failure = "the dictated text is not lent"), false;
        return true;
    }

    void start(const BlockedSignalRow& row) {
        recordPath_ = pasteboardRecordPath(std::string("blocked-") + row.name);
        helper_.emplace(
            std::string("blocked-") + row.name,
            DesktopHelper::Options{.environment = {std::string(testPasteboardRecordVariable) + "=" + recordPath_},
                                   .blockedSignals = row.blocked});
    }

    std::string recordPath_;
    std::optional<DesktopHelper> helper_;
};

// A parent that blocked the end signals for itself and started the helper without restoring
// its mask, then terminates it the usual way: the helper still gives the user's text back and
// dies of the signal. Left pending, the signal would keep it running until the parent's kill,
// and the user's clipboard would be lost.
TEST_P(BlockedEndSignalProcessTest, DiesOfTheSignalWithTheUsersTextBack) {
    const BlockedSignalRow& row = GetParam();
    start(row);
    HelperProcess& process = helper_->process();
    std::string failure;
    ASSERT_TRUE(lendDictatedText(failure)) << failure;

    ::kill(process.pid(), row.signal);
    // The usual escalation waits two seconds before it kills: what the user would be left with.
    auto status = process.waitExit(2s);
    const bool lentAtTheKill = !status && PasteboardRecord::read(recordPath_).lazyAtEnd();
    if (!status) status = process.waitExit(8s);
    if (!status) {
        ::kill(process.pid(), SIGKILL);
        process.waitExit(10s);
        FAIL() << "still running 10 s after " << ::strsignal(row.signal)
               << (lentAtTheKill ? "; 2 s after it the dictated text was still lent, so a parent that killed "
                                   "then left the user without their clipboard"
                                 : "")
               << "; " << process.diagnostics();
    }
    EXPECT_EQ(*status, 128 + row.signal) << process.diagnostics();
    EXPECT_TRUE(process.diedOfSignal()) << process.diagnostics();
    const auto after = PasteboardRecord::read(recordPath_);
    EXPECT_FALSE(after.lazyAtEnd()) << "the dictated text was still lent when the helper ended";
    EXPECT_EQ(after.textAtEnd(), startUsersText) << process.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, BlockedEndSignalProcessTest,
    ::testing::Values(BlockedSignalRow{"NothingBlocked", SIGTERM, {}}, BlockedSignalRow{"Sigterm", SIGTERM, {SIGTERM}},
                      BlockedSignalRow{"Sigint", SIGINT, {SIGINT}}, BlockedSignalRow{"Sighup", SIGHUP, {SIGHUP}},
                      // Every end signal blocked, and more besides; the one sent still ends it.
                      BlockedSignalRow{"AllBlockedSighup", SIGHUP, {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR2}}),
    startRowName<BlockedSignalRow>);

// --- a non-blocking standard input --------------------------------------------------------

class SystemNonBlockingInputProcessTest : public ::testing::TestWithParam<InputRow> {};

// A parent that shares a non-blocking pipe or socket as the helper's standard input: nothing to
// read yet is not the end of input, nor an invalid frame. The helper waits for input, answers,
// leaves the shared description as it found it, and ends with 0 when the input ends.
TEST_P(SystemNonBlockingInputProcessTest, WaitsForInputAndAnswers) {
    HelperProcess helper(systemHelperProgram(), {.arguments = typedArguments(::getpid()), .input = GetParam().input});
    expectWaitsForInputAndAnswers(helper, GetParam().input);
}

INSTANTIATE_TEST_SUITE_P(Inputs, SystemNonBlockingInputProcessTest, ::testing::ValuesIn(startInputRows),
                         startRowName<InputRow>);

// --- standard streams closed at exec ------------------------------------------------------

class SystemClosedStreamsProcessTest : public ::testing::TestWithParam<ClosedStreamsRow> {};

// A parent that closed some of descriptors 0 to 2 before starting the helper: a closed input is
// an input at its end, a closed output or error a stream nobody reads. Nothing the helper opens
// itself takes their place: standard error holds only diagnostic lines and standard output
// only frames, and the helper ends with 0 at the end of input.
TEST_P(SystemClosedStreamsProcessTest, OnlyLinesAndFramesAndStatusZeroAtTheEndOfInput) {
    const ClosedStreamsRow& row = GetParam();
    HelperProcess helper(systemHelperProgram(), {.arguments = typedArguments(::getpid()), .closedAtExec = row.closed});
    expectOnlyLinesAndFramesAndStatusZero(helper, row);
}

INSTANTIATE_TEST_SUITE_P(Streams, SystemClosedStreamsProcessTest, ::testing::ValuesIn(startClosedStreamsRows),
                         startRowName<ClosedStreamsRow>);

// --- an address space too small ----------------------------------------------------------

class SystemAddressSpaceProcessTest : public ::testing::TestWithParam<SweepRow> {};

// Caps from too small to start at all to enough for everything: every helper that said "hello"
// ends with 0 when asked, and one that could not start ends at once with a status and a line.
// None dies of a signal (an abort on the way in or out), none outlives what should end it.
// Below about 36 MiB the kernel cannot even load the program, which then dies of SIGSEGV in
// exec: no cap reaches that far.
TEST_P(SystemAddressSpaceProcessTest, EveryHelperEndsWithAStatus) {
    if (sanitizerBuild) GTEST_SKIP() << "the sanitizers reserve more address space than any cap leaves";
    const SweepRow& row = GetParam();
    const auto outcomes = sweepCaps({.program = systemHelperProgram(),
                                     .arguments = typedArguments,
                                     .caps = capsFrom(48, 200, 4),
                                     .ending = row.ending});
    expectEveryHelperEndsWithAStatus("system helper", row.ending, outcomes);
}

INSTANTIATE_TEST_SUITE_P(Endings, SystemAddressSpaceProcessTest, ::testing::ValuesIn(startSweepRows),
                         startRowName<SweepRow>);

}  // namespace
}  // namespace norvel2::test
