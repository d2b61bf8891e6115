#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "DesktopHelperFixture.h"
#include "HelperProcess.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "Norvel2Helper/TestDesktopSetup.h"
#include "PasteboardRecord.h"
#include "SystemHelperTestSupport.h"
#include "TemporaryFolder.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

// The record is on disk as each change is made, so a helper that dies without any exit path
// still leaves what its pasteboard held.
TEST(PasteStagingProcessTest, ThePasteboardRecordOutlivesAKilledHelper) {
    const auto record = pasteboardRecordPath("killed");
    HelperProcess helper(systemHelperProgram(),
                         {.arguments = {"--typed", std::to_string(::getpid()), "x"},
                          .environment = {std::string(testPasteboardRecordVariable) + "=" + record}});
    const auto id = readHello(helper);
    ASSERT_FALSE(id.empty()) << helper.diagnostics();
    EXPECT_TRUE(PasteboardRecord::read(record).emptyAtEnd());

    helper.send(id, "CopyText", {{"sessionId", "S"}, {"text", "Hallo Welt"}}, "copy");
    auto acked = helper.frameOfType("Ack");
    ASSERT_TRUE(acked) << helper.diagnostics();
    ::kill(helper.pid(), SIGKILL);
    EXPECT_EQ(helper.waitExit(), 128 + SIGKILL);

    const auto kept = PasteboardRecord::read(record);
    EXPECT_EQ(kept.textAtEnd(), "Hallo Welt");
    ASSERT_TRUE(kept.last());
    EXPECT_TRUE(kept.last()->own);
    EXPECT_EQ(kept.last()->writer, helper.pid());
}

TEST(PasteStagingProcessTest, AnExistingRecordFileIsNeverTakenOver) {
    const auto record = pasteboardRecordPath("taken");
    { std::ofstream(record) << "someone else's file\n"; }
    HelperProcess helper(systemHelperProgram(),
                         {.arguments = {"--typed", std::to_string(::getpid()), "x"},
                          .environment = {std::string(testPasteboardRecordVariable) + "=" + record}});
    EXPECT_EQ(helper.waitExit(), 64);
    EXPECT_NE(helper.diagnostics().find("TEST_DESKTOP_SETUP_FAILED:NORVEL2_TEST_PASTEBOARD_RECORD:"), std::string::npos)
        << helper.diagnostics();
    EXPECT_EQ(helper.rawOutput(), "");
    std::ifstream kept(record);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "someone else's file");
}

// A helper with the pasteboard record, "Notizen" in front with one empty focused field, and the
// user's own text on the clipboard.
class Stage {
public:
    explicit Stage(const std::string& name) : Stage(name, DesktopHelper::Options{}) {}
    Stage(const std::string& name, DesktopHelper::Options extras)
        : record_(pasteboardRecordPath(name)), helper_(name, withRecord(std::move(extras), record_)) {
        auto app =
            helper_.control({{"command", "launchApplication"}, {"name", "Notizen"}, {"bundleId", "com.example.notes"}});
        notes_ = app.value("pid", 0);
        user_ = helper_.control({{"command", "pasteboardWrite"}, {"text", "Notiz"}});
    }

    DesktopHelper& helper() { return helper_; }
    pid_t notes() const { return notes_; }
    PasteboardRecord record() const { return PasteboardRecord::read(record_); }

    // One staging command; "$notes" and "$field" stand for the application's pid and its first
    // field (made as a plain field if there is none yet).
    json run(json line) {
        for (auto& [key, value] : line.items()) {
            if (value == "$notes") value = notes_;
            if (value == "$field") value = field();
        }
        auto answer = helper_.control(line);
        if (answer.contains("fields") && field_ == 0) field_ = answer["fields"][0].get<int64_t>();
        return answer;
    }
    int64_t field() {
        if (field_ == 0) run({{"command", "addFields"}, {"pid", "$notes"}, {"fields", {json::object()}}});
        return field_;
    }

    // Sends "PasteText" for the application in front; the outcome or block of that paste.
    std::optional<json> paste(const std::string& pasteID, const std::string& text, json extra = json::object()) {
        json payload = {{"pasteId", pasteID}, {"sessionId", "S"}, {"text", text}, {"routing", "currentForeground"}};
        payload.update(extra);
        helper_.send("PasteText", payload, "paste-" + pasteID);
        return helper_.reply("paste-" + pasteID);
    }
    std::optional<json> verification(const std::string& pasteID) {
        return helper_.event([&](const json& frame) {
            return frame["messageType"] == "DictatedTextVerification" && frame["payload"]["pasteId"] == pasteID;
        });
    }
    std::string fieldText(int64_t field) {
        return helper_.control({{"command", "fieldText"}, {"field", field}})["text"];
    }

    // Waits until the record says `done`, or `timeout` passes; the record as it is then.
    PasteboardRecord recordOnce(const std::function<bool(const PasteboardRecord&)>& done,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto now = record();
            if (done(now) || std::chrono::steady_clock::now() >= deadline) return now;
            helper_.event([](const json&) { return false; }, std::chrono::milliseconds(20));
        }
    }

private:
    static DesktopHelper::Options withRecord(DesktopHelper::Options extras, const std::string& record) {
        extras.environment.push_back(std::string(testPasteboardRecordVariable) + "=" + record);
        return extras;
    }

    std::string record_;
    DesktopHelper helper_;
    pid_t notes_ = 0;
    int64_t field_ = 0;
    json user_;
};

struct BlockedCase {
    const char* name;
    std::vector<json> staging;
    const char* reason;
    std::optional<std::string> clipboardAfter;  // the pasteboard's text at the end
};

class PasteStagingBlockTest : public ::testing::TestWithParam<BlockedCase> {};

// Each staging reaches the paste pipeline, which refuses with the reason it must give; a block
// leaves the dictated text on the clipboard where the pasteboard accepts it.
TEST_P(PasteStagingBlockTest, BlocksWithItsReason) {
    const auto& c = GetParam();
    Stage stage(std::string("block-") + c.name);
    for (const auto& line : c.staging) ASSERT_EQ(stage.run(line)["ok"], true) << line.dump();
    auto answer = stage.paste("P1", "Hallo");
    ASSERT_TRUE(answer) << stage.helper().process().diagnostics();
    EXPECT_EQ((*answer)["messageType"], "PasteBlocked") << answer->dump();
    EXPECT_EQ((*answer)["payload"], (json{{"pasteId", "P1"}, {"reason", c.reason}}));
    EXPECT_EQ(stage.fieldText(stage.field()), "");
    EXPECT_EQ(stage.record().textAtEnd(), c.clipboardAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Stagings, PasteStagingBlockTest,
    ::testing::Values(
        BlockedCase{"trustOff", {{{"command", "accessibilityTrust"}, {"trusted", false}}}, "permissionDenied", "Hallo"},
        BlockedCase{"secureInput",
                    {{{"command", "secureInput"}, {"on", true}, {"holder", "Schlüsselbund"}}},
                    "secureInput",
                    "Hallo"},
        BlockedCase{"secureField",
                    {{{"command", "addFields"}, {"pid", "$notes"}, {"fields", {{{"secure", true}}}}}},
                    "secureInput",
                    "Hallo"},
        // The clipboard stage cannot put its item down; the user's items cannot come back either.
        BlockedCase{"refusedWrites",
                    {{{"command", "addFields"}, {"pid", "$notes"}, {"fields", {{{"ignoresWrites", true}}}}},
                     {{"command", "pasteboardRefusesWrites"}, {"refuses", true}}},
                    "targetUnreachable",
                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PasteStagingProcessTest, SecureInputIsReportedWithItsHolder) {
    Stage stage("holder");
    auto on = stage.run({{"command", "secureInput"}, {"on", true}, {"holder", "Schlüsselbund"}});
    ASSERT_EQ(on["ok"], true) << on.dump();
    auto state = stage.helper().event([](const json& frame) {
        return frame["messageType"] == "HelperState" && frame["payload"]["secureInput"] == true;
    });
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["payload"]["secureInputHolder"], "Schlüsselbund") << state->dump();
    ASSERT_EQ(stage.run({{"command", "secureInput"}, {"on", false}})["ok"], true);
    EXPECT_TRUE(stage.helper().event([](const json& frame) {
        return frame["messageType"] == "HelperState" && frame["payload"]["secureInput"] == false;
    }));
}

struct VerifiedCase {
    const char* name;
    std::vector<json> staging;
    const char* stage;
    const char* result;
    std::optional<std::string> reason;
    std::optional<size_t> busySubroleReads;  // busy answers to the watch, counted at its report
};

class PasteStagingVerificationTest : public ::testing::TestWithParam<VerifiedCase> {};

// The paste goes through; what the field then shows decides the verification.
TEST_P(PasteStagingVerificationTest, VerifiesWhatTheFieldShows) {
    const auto& c = GetParam();
    Stage stage(std::string("verify-") + c.name);
    for (const auto& line : c.staging) ASSERT_EQ(stage.run(line)["ok"], true) << line.dump();
    const auto field = stage.field();
    auto outcome = stage.paste("P1", "Hallo");
    ASSERT_TRUE(outcome) << stage.helper().process().diagnostics();
    ASSERT_EQ((*outcome)["messageType"], "PasteOutcome") << outcome->dump();
    EXPECT_EQ((*outcome)["payload"]["success"], true);
    EXPECT_EQ((*outcome)["payload"]["stage"], c.stage);
    auto verification = stage.verification("P1");
    ASSERT_TRUE(verification);
    json expected = {{"pasteId", "P1"}, {"result", c.result}};
    if (c.reason) expected["reason"] = *c.reason;
    EXPECT_EQ((*verification)["payload"], expected);
    if (c.busySubroleReads) {
        const auto log = stage.helper().control({{"command", "log"}, {"concept", "accessibility"}})["entries"];
        const auto busy = std::count_if(log.begin(), log.end(), [](const json& entry) {
            const std::string text = entry;
            return text.rfind("busy ", 0) == 0 && text.find("attribute=AXSubrole") != std::string::npos;
        });
        EXPECT_EQ(static_cast<size_t>(busy), *c.busySubroleReads);
    }
    EXPECT_EQ(stage.fieldText(field), "Hallo");
}

INSTANTIATE_TEST_SUITE_P(
    Stagings, PasteStagingVerificationTest,
    ::testing::Values(
        VerifiedCase{"plain", {}, "direct", "confirmed", std::nullopt, std::nullopt},
        VerifiedCase{"clipboard",
                     {{{"command", "addFields"}, {"pid", "$notes"}, {"fields", {{{"ignoresWrites", true}}}}}},
                     "clipboard",
                     "confirmed",
                     std::nullopt,
                     std::nullopt},
        // The field turns into a password field as the text arrives: never read.
        VerifiedCase{"secureField",
                     {{{"command", "secureField"}, {"field", "$field"}, {"afterTextChange", true}}},
                     "direct",
                     "unobserved",
                     "fieldUnavailable",
                     std::nullopt},
        // Busy from the moment the text arrives: the watch gives up at the third busy answer.
        VerifiedCase{"busy",
                     {{{"command", "busyField"}, {"field", "$field"}, {"afterTextChange", true}}},
                     "direct",
                     "unobserved",
                     "fieldUnavailable",
                     3},
        // Busy for a moment only: a later check reads the text.
        VerifiedCase{"busyForAMoment",
                     {{{"command", "busyField"}, {"field", "$field"}, {"afterTextChange", true}, {"ms", 120}}},
                     "direct",
                     "confirmed",
                     std::nullopt,
                     std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The target never reads; while the paste is armed the user copies something new, which no
// restore may write over, neither the deadline's nor the one at shutdown.
TEST(PasteStagingProcessTest, AForeignWriteDuringAnArmedPasteIsNeverOverwritten) {
    Stage stage("foreign");
    ASSERT_EQ(stage.run({{"command", "addFields"}, {"pid", "$notes"}, {"fields", {{{"ignoresWrites", true}}}}})["ok"],
              true);
    ASSERT_EQ(stage.run({{"command", "pasteReadDelay"}, {"pid", "$notes"}})["ok"], true);
    auto outcome = stage.paste("P1", "Hallo", {{"restoreDelay", 2}});
    ASSERT_TRUE(outcome);
    ASSERT_EQ((*outcome)["messageType"], "PasteOutcome") << outcome->dump();
    EXPECT_EQ((*outcome)["payload"]["stage"], "clipboard");
    ASSERT_TRUE(stage.record().lazyAtEnd()) << "the paste holds the clipboard";

    const auto foreign = stage.run({{"command", "pasteboardWrite"}, {"text", "Neu"}});
    ASSERT_EQ(foreign["ok"], true) << foreign.dump();
    // Past the restore deadline, nothing of ours follows the foreign write.
    auto later = stage.recordOnce([&](const PasteboardRecord& record) { return record.last() && record.last()->own; },
                                  std::chrono::seconds(3));
    EXPECT_EQ(later.textAtEnd(), "Neu");
    EXPECT_FALSE(later.last()->own);

    stage.helper().process().closeInput();
    EXPECT_EQ(stage.helper().process().waitExit(), 0);
    const auto end = stage.record();
    EXPECT_EQ(end.textAtEnd(), "Neu");
    EXPECT_EQ(end.last()->writer, stage.notes());
}

struct ReadCase {
    const char* name;
    json staging;
    bool managerReadsFirst;
    bool readAfterTheWait;  // the paste waited its full 400 ms for the read
};

class PasteStagingReadTest : public ::testing::TestWithParam<ReadCase> {};

// The target's read of a clipboard paste counts however it comes, and the user's clipboard comes
// back soon after it rather than at the restore deadline:
// - a clipboard manager fetches the dictated text as soon as it is written; the pasteboard keeps
//   what it fetched, so only a fresh item lets the target's own read reach the helper;
// - the target reads only after the paste's own wait for the read is over.
TEST_P(PasteStagingReadTest, TheTargetsReadCounts) {
    const auto& c = GetParam();
    Stage stage(std::string("read-") + c.name);
    const auto field =
        stage.run({{"command", "addFields"}, {"pid", "$notes"}, {"fields", {{{"ignoresWrites", true}}}}});
    ASSERT_EQ(field["ok"], true) << field.dump();
    ASSERT_EQ(stage.run(c.staging)["ok"], true) << c.staging.dump();
    auto outcome = stage.paste("P1", "Hallo", {{"restoreDelay", 5}});
    ASSERT_TRUE(outcome);
    ASSERT_EQ((*outcome)["messageType"], "PasteOutcome") << outcome->dump();
    EXPECT_EQ((*outcome)["payload"]["success"], true);
    EXPECT_EQ((*outcome)["payload"]["stage"], "clipboard");
    if (c.readAfterTheWait) {
        EXPECT_GE((*outcome)["payload"]["elapsedMs"].get<double>(), 400) << outcome->dump();
    }

    auto back = stage.recordOnce([](const PasteboardRecord& record) { return record.textAtEnd() == "Notiz"; },
                                 std::chrono::seconds(3));
    EXPECT_EQ(back.textAtEnd(), "Notiz") << "the user's clipboard is not back before the deadline";
    EXPECT_EQ(stage.fieldText(field["fields"][0]), "Hallo");
    std::vector<pid_t> readers;
    for (const auto& line : back.lines()) {
        if (line.what == "provide") readers.push_back(*line.reader);
    }
    std::vector<pid_t> expected{stage.notes()};
    if (c.managerReadsFirst) expected.insert(expected.begin(), 1);
    EXPECT_EQ(readers, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Stagings, PasteStagingReadTest,
    ::testing::Values(
        ReadCase{"managerReadsFirst", {{"command", "clipboardManager"}, {"reads", "nextChange"}}, true, false},
        ReadCase{"lateRead", {{"command", "pasteReadDelay"}, {"pid", "$notes"}, {"ms", 700}}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// "{{TAB}}" types the first part, presses Tab, waits for the focus to move, types the rest.
TEST(PasteStagingProcessTest, TabTextMovesToTheNextField) {
    Stage stage("tab");
    auto made = stage.run({{"command", "addFields"}, {"pid", "$notes"}, {"fields", {json::object(), json::object()}}});
    ASSERT_EQ(made["ok"], true) << made.dump();
    auto outcome = stage.paste("P1", "eins{{TAB}}zwei");
    ASSERT_TRUE(outcome);
    ASSERT_EQ((*outcome)["messageType"], "PasteOutcome") << outcome->dump();
    EXPECT_EQ((*outcome)["payload"]["success"], true);
    EXPECT_EQ((*outcome)["payload"]["stage"], "typing");
    auto verification = stage.verification("P1");
    ASSERT_TRUE(verification);
    EXPECT_EQ((*verification)["payload"]["result"], "confirmed");
    EXPECT_EQ(stage.fieldText(made["fields"][0]), "eins");
    EXPECT_EQ(stage.fieldText(made["fields"][1]), "zwei");
    auto focused = stage.run({{"command", "focusedField"}, {"pid", "$notes"}});
    EXPECT_EQ(stage.fieldText(focused["field"]), "zwei");
}

// Test mode end to end: the application runs before the helper starts, the test passes its pid,
// the paste reaches that process alone, and no other application can be a target.
TEST(PasteStagingProcessTest, ThePermittedTargetRunsBeforeTheHelperAndIsPastedInto) {
    constexpr pid_t target = 5'000'000;  // beyond any real pid, so it can be no other process
    TemporaryFolder folder("staged-applications");
    const auto applications = folder / "applications.json";
    TemporaryFolder::write(applications, json::array({{{"name", "Notizen"},
                                                       {"bundleId", "com.example.notes"},
                                                       {"pid", target},
                                                       {"fields", {{{"text", "Hallo "}, {"ignoresWrites", true}}}}}})
                                             .dump());
    DesktopHelper helper("permitted",
                         {.arguments = {"--test-target-pid=" + std::to_string(target)},
                          .environment = {std::string(testDesktopApplicationsVariable) + "=" + applications.string()}});
    ASSERT_FALSE(helper.instance().empty()) << helper.process().diagnostics();
    auto paste = [&](const std::string& pasteID) {
        helper.send("PasteText",
                    {{"pasteId", pasteID}, {"sessionId", "S"}, {"text", "Welt"}, {"routing", "currentForeground"}},
                    pasteID);
        return helper.reply(pasteID);
    };
    auto outcome = paste("P1");
    ASSERT_TRUE(outcome) << helper.process().diagnostics();
    ASSERT_EQ((*outcome)["messageType"], "PasteOutcome") << outcome->dump();
    EXPECT_EQ((*outcome)["payload"]["success"], true);
    EXPECT_EQ((*outcome)["payload"]["stage"], "clipboard");
    auto field = helper.control({{"command", "focusedField"}, {"pid", target}});
    EXPECT_EQ(helper.control({{"command", "fieldText"}, {"field", field["field"]}})["text"], "Hallo Welt");
    const auto keys = helper.control({{"command", "log"}, {"concept", "keyboard"}})["entries"];
    const auto posted = std::count_if(keys.begin(), keys.end(), [&](const json& entry) {
        return entry.get<std::string>().rfind("postToPid pid=" + std::to_string(target) + " ", 0) == 0;
    });
    EXPECT_EQ(posted, 2) << keys.dump();  // Command-V down and up, to the target alone
    for (const auto& entry : keys) EXPECT_NE(entry.get<std::string>().rfind("post ", 0), 0u) << entry;

    helper.send("ReleaseTarget", {{"sessionId", "S"}}, "release");
    ASSERT_TRUE(helper.reply("release"));
    auto other = helper.control({{"command", "launchApplication"}, {"name", "Andere"}});
    ASSERT_EQ(helper.control({{"command", "addTextField"}, {"pid", other["pid"]}})["ok"], true);
    auto refused = paste("P2");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["messageType"], "PasteBlocked");
    EXPECT_EQ((*refused)["payload"]["reason"], "targetUnreachable");
}

TEST(PasteStagingProcessTest, AnUnreadableApplicationsFileStopsTheStart) {
    TemporaryFolder folder("staged-applications");
    const auto applications = folder / "applications.json";
    for (const std::string& content : {std::string("{\"name\": \"Notizen\"}"), std::string("[{\"pid\": 7}]"),
                                       std::string("[{\"name\": \"Notizen\", \"pid\": 0.5}]"), std::string("[")}) {
        TemporaryFolder::write(applications, content);
        HelperProcess helper(systemHelperProgram(), {.arguments = {"--typed", std::to_string(::getpid()), "x"},
                                                     .environment = {std::string(testDesktopApplicationsVariable) +
                                                                     "=" + applications.string()}});
        EXPECT_EQ(helper.waitExit(), 64) << content;
        EXPECT_NE(helper.diagnostics().find("TEST_DESKTOP_SETUP_FAILED:NORVEL2_TEST_DESKTOP_APPLICATIONS:"),
                  std::string::npos)
            << content << ": " << helper.diagnostics();
        EXPECT_EQ(helper.rawOutput(), "");
    }
}

// A staging line the control cannot carry out is answered with an error and changes nothing.
TEST(PasteStagingProcessTest, BadStagingLinesAreRefused) {
    Stage stage("bad");
    stage.field();
    const auto before = stage.record().lines().size();
    for (const json& line : std::vector<json>{
             {{"command", "pasteboardWrite"}},
             {{"command", "pasteboardWrite"}, {"text", "x"}, {"pid", 1.5}},
             {{"command", "pasteboardWrite"}, {"text", "x"}, {"pid", 4294967296}},
             {{"command", "clipboardManager"}, {"reads", "sometimes"}},
             {{"command", "addFields"}, {"pid", "$notes"}, {"fields", json::array()}},
             {{"command", "addFields"}, {"pid", "$notes"}, {"fields", {json::object()}}, {"focus", 1}},
             {{"command", "addFields"}, {"pid", 4'999'999}, {"fields", {json::object()}}},
             {{"command", "busyField"}, {"field", 999}},
             {{"command", "busyField"}, {"field", "$field"}, {"ms", -1}},
             {{"command", "secureInput"}, {"on", true}, {"holder", "A"}, {"holderPid", 7}},
             {{"command", "focusedField"}, {"pid", -3}},
             {{"command", "accessibilityTrust"}, {"trusted", "no"}},
         }) {
        auto answer = stage.run(line);
        EXPECT_EQ(answer["ok"], false) << line.dump();
        EXPECT_TRUE(answer.contains("error")) << line.dump();
    }
    EXPECT_EQ(stage.record().lines().size(), before);
    EXPECT_EQ(stage.run({{"command", "clipboardManager"}, {"reads", "now"}})["text"], "Notiz");
}

}  // namespace
}  // namespace norvel2::test
