/*
 * Holds the shared checks for a helper that a test has already started under one start row. They
 * read the helper through HelperProcess: the hello, frames by type, raw output, diagnostics and
 * the exit status. Each check drives the helper to its end, by closing its input or by waiting,
 * and then checks the status and what the streams held. The sweep checks only read CapOutcome
 * values gathered beforehand, and the strict one runs the general one first.
 */
#include "StartRows.h"

#include <fcntl.h>

#include <chrono>
#include <iostream>
#include <optional>

#include <nlohmann/json.hpp>

#include "StreamText.h"

namespace norvel2::test {

using nlohmann::json;

void expectWaitsForInputAndAnswers(HelperProcess& helper, HelperProcess::StandardInput input) {
    // An empty instance id means no hello was read.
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
    // A frame of, say, 120 bytes goes as 60 and then 60; an answer to the first half within 200 ms
    // would mean the helper acted on a line it never finished reading.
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
    // Only the non-blocking kinds set O_NONBLOCK on the description both processes share, so only
    // they have a flag that must still be set.
    if (input != HelperProcess::StandardInput::pipe) {
        EXPECT_NE(*flags & O_NONBLOCK, 0) << "the helper changed the flags of a description its parent shares";
    }
    // An "INVALID" diagnostic would mean an empty read or the split frame was reported as a bad
    // frame.
    EXPECT_EQ(helper.diagnostics().find("INVALID"), std::string::npos) << helper.diagnostics();

    helper.closeInput();
    EXPECT_EQ(helper.waitExit(10s), 0) << helper.diagnostics();
    EXPECT_FALSE(helper.diedOfSignal());
}

void expectOnlyLinesAndFramesAndStatusZero(HelperProcess& helper, const ClosedStreamsRow& row) {
    // With output closed no hello can be read; the Ping also needs input open to be sent.
    if (!row.closes(1)) {
        const auto instance = readHello(helper);
        EXPECT_FALSE(instance.empty()) << "no hello first; " << helper.diagnostics();
        if (!row.closes(0) && !instance.empty()) {
            helper.send(instance, "Ping", {{"sequence", 1}}, "ping");
            EXPECT_TRUE(helper.frameOfType("Ping")) << "no answer to a Ping; " << helper.diagnostics();
        }
    }
    // A row that closes input has already given the helper its end of input.
    if (!row.closes(0)) helper.closeInput();

    const auto status = helper.waitExit(10s);
    ASSERT_TRUE(status) << "still running 10 s after the end of input; " << helper.diagnostics();
    EXPECT_EQ(*status, 0) << helper.diagnostics();
    EXPECT_FALSE(helper.diedOfSignal());
    // A closed stream holds nothing to check.
    if (!row.closes(2)) {
        EXPECT_EQ(firstStrayLine(helper.diagnostics()), std::nullopt) << "standard error: " << helper.diagnostics();
    }
    if (!row.closes(1)) {
        EXPECT_EQ(firstLineThatIsNoFrame(helper.rawOutput()), std::nullopt)
            << "standard output: " << helper.rawOutput();
    }
}

void expectEveryHelperEndsWithAStatus(const std::string& helperName, SweepEnding ending,
                                      const std::vector<CapOutcome>& outcomes) {
    // Every outcome is printed before any check, so the whole sweep shows even when a check fails.
    for (const CapOutcome& outcome : outcomes) {
        std::cout << "[ sweep    ] " << helperName << ", " << sweepEndingName(ending) << ", " << outcome.summary(ending)
                  << std::endl;
    }
    for (const CapOutcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.summary(ending));
        // No status means the helper outlived its ending; the remaining checks need a status, so
        // this outcome stops here.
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
    // The last outcome must have said hello.
    EXPECT_TRUE(outcomes.back().hello) << outcomes.back().diagnostics;
}

// Keeps the rows of `helper` in table order, e.g. the system helper gets SystemWithDesktop and
// System.
std::vector<DescriptorCapRow> descriptorRowsOf(StartedHelper helper) {
    std::vector<DescriptorCapRow> rows;
    for (const DescriptorCapRow& row : startDescriptorRows) {
        if (row.helper == helper) rows.push_back(row);
    }
    return rows;
}

void expectRefusedStartsOrStatusZero(const std::string& helperName, SweepEnding ending,
                                     const std::vector<CapOutcome>& outcomes) {
    expectEveryHelperEndsWithAStatus(helperName, ending, outcomes);
    for (const CapOutcome& outcome : outcomes) {
        // Only helpers that ended without a hello are held to the refusal.
        if (outcome.hello || !outcome.status) continue;
        SCOPED_TRACE(outcome.summary(ending));
        EXPECT_EQ(*outcome.status, 71) << outcome.diagnostics;
        // Prefixing a line feed lets the code match as a whole line even as the first line;
        // "HELPER_START_FAILED: why" does not match, as the match needs a line feed right after
        // the code.
        EXPECT_NE(("\n" + outcome.diagnostics).find("\nHELPER_START_FAILED\n"), std::string::npos)
            << "no line HELPER_START_FAILED: " << outcome.diagnostics;
    }
    // The first outcome must have no hello.
    EXPECT_FALSE(outcomes.front().hello) << "the lowest cap let the helper start: the sweep never reached a "
                                            "start short of what it needs";
}

}  // namespace norvel2::test
