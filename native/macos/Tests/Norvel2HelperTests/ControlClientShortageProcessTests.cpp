// The system helper short of address space, threads or descriptors, with the user's clipboard
// lent to a paste, while a second desktop control client connects: a client the helper has no
// thread, memory or descriptor for is refused and let go, the others are still served, and the
// helper runs on until it is terminated, then gives the user's text back and dies of the signal.
// A failure to make a client's thread that escaped would abort the helper with the dictated text
// still on the pasteboard.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "AddressSpaceSweep.h"
#include "HelperProcess.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "Norvel2Helper/TestDesktopSetup.h"
#include "PasteboardRecord.h"
#include "SanitizerBuild.h"
#include "StartRows.h"
#include "SystemHelperTestSupport.h"
#include "TemporaryFolder.h"

namespace norvel2::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* usersText = "Notiz vor dem Engpass";
constexpr const char* dictatedText = "Diktiert im Engpass";
constexpr const char* refusedLine = "TEST_DESKTOP_CONTROL_CLIENT_REFUSED";

// What a control client the helper cannot serve is told before it is let go.
const json cannotServe = {{"error", "cannot serve this client"}, {"ok", false}};

enum class Shortage {
    addressSpace,  // RLIMIT_AS, caps in MiB
    threads,       // RLIMIT_NPROC on a user of the helper's own, caps in threads
    descriptors,   // RLIMIT_NOFILE, caps in descriptors
};

struct ShortageRow {
    const char* name;
    Shortage shortage;
    // From where the helper just says "hello" (with its control socket and pasteboard record)
    // to where it has room for everything; a cap too low for the start is taken for a start
    // that is refused.
    std::vector<uint64_t> caps;
};

void PrintTo(const ShortageRow& row, std::ostream* out) { *out << row.name; }

std::string capName(Shortage shortage, uint64_t cap) {
    switch (shortage) {
        case Shortage::addressSpace:
            return "cap " + std::to_string(cap) + " MiB";
        case Shortage::threads:
            return "cap " + std::to_string(cap) + " threads";
        case Shortage::descriptors:
            return "cap " + std::to_string(cap) + " descriptors";
    }
    return "?";
}

// Why a sanitizer build cannot run the row: what the cap leaves is taken by the sanitizer.
const char* sanitizerReason(Shortage shortage) {
    return shortage == Shortage::addressSpace
               ? "the sanitizers reserve more address space than any cap leaves"
               : "the leak check at a helper's exit needs a task and descriptors of its own, which the cap "
                 "refuses it, and its failure would replace the helper's own status";
}

// How a control client fared with a command.
enum class Served {
    served,
    failed,  // served, and the command answered with an error of its own (it had no memory, say)
    refused,
    unanswered,
};

const char* servedName(Served served) {
    switch (served) {
        case Served::served:
            return "served";
        case Served::failed:
            return "served with an error";
        case Served::refused:
            return "refused";
        case Served::unanswered:
            return "unanswered";
    }
    return "?";
}

struct StoryOutcome {
    std::string cap;
    bool hello = false;
    Served firstClient = Served::unanswered;
    std::string firstAnswer;  // the first client's first answer, as it came
    bool usersTextWritten = false;
    std::string paste;  // how far the paste came: "lent", or where it stopped
    Served secondClient = Served::unanswered;
    std::string secondAnswer;
    int refusedLines = 0;  // lines TEST_DESKTOP_CONTROL_CLIENT_REFUSED on standard error
    bool pingAnswered = false;
    bool firstStillServed = false;  // a first client answered is still answered after the second came
    bool lentAtTheSignal = false;
    std::optional<int> status;
    bool diedOfSignal = false;
    std::optional<std::string> textAtEnd;
    bool lazyAtEnd = false;
    std::string diagnostics;

    std::string summary() const {
        std::string text = cap + ": hello " + (hello ? "yes" : "no");
        if (hello) {
            text += std::string(", first client ") + servedName(firstClient) + ", paste " + paste + ", second client " +
                    servedName(secondClient) + ", " + std::to_string(refusedLines) + " refusal lines, Ping " +
                    (pingAnswered ? "answered" : "unanswered") + (lentAtTheSignal ? ", lent at SIGTERM" : "");
        }
        if (!status) {
            text += ", still running";
        } else if (diedOfSignal) {
            text += ", died of signal " + std::to_string(*status - 128) + " (" + ::strsignal(*status - 128) + ")";
        } else {
            text += ", exit " + std::to_string(*status);
        }
        if (hello) {
            text += lazyAtEnd ? ", the dictated text still lent" : ", pasteboard \"" + textAtEnd.value_or("") + "\"";
        }
        return text;
    }
};

int linesEqualTo(const std::string& text, std::string_view line) {
    int count = 0;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (std::string_view(text).substr(start, end - start) == line) ++count;
    }
    return count;
}

Served servedBy(const json& answer) {
    if (!answer.is_object() || !answer.contains("ok")) return Served::unanswered;
    if (answer == cannotServe) return Served::refused;
    return answer["ok"] == true ? Served::served : Served::failed;
}

// Still connected and answered, whatever the command made of it.
bool answered(Served served) { return served == Served::served || served == Served::failed; }

// A user no other process runs as, so the kernel counts only the helper's threads against its
// thread cap: one per helper of a sweep (fewer than 64), apart for every test process running at
// the same time (process ids stay below 2^22).
uid_t userOfItsOwn(std::size_t index) {
    return static_cast<uid_t>(0x60000000u + static_cast<uint32_t>(::getpid()) * 64u + index);
}

// The helper's program where a user of its own can run it: a copy in a folder of the test's own,
// since the checkout may lie in a folder only its owner enters (root's home folder). Why it
// cannot be, when a folder on the way to the copy is closed to other users.
struct ReachableProgram {
    TemporaryFolder folder{"program"};
    std::string path = (folder / "Norvel2Helper").string();
    std::optional<std::string> unreachable;

    ReachableProgram() {
        namespace fs = std::filesystem;
        fs::copy_file(systemHelperProgram(), path);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        for (fs::path on = folder.path(); !on.empty(); on = on.parent_path()) {
            struct stat status {};
            if (::stat(on.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) {
                unreachable = "another user cannot enter " + on.string() + ", where the test puts the helper's program";
                break;
            }
            if (on == on.parent_path()) break;
        }
    }
};

// One system helper under one cap, played through its story on a thread of its own, so every
// helper of a sweep keeps its own pace: the text is lent for at most the paste's restore delay.
class ShortHelper {
public:
    ShortHelper(Shortage shortage, uint64_t cap, std::size_t index, const std::string& program)
        : folder_("shortage"),
          controlPath_((folder_ / "control").string()),
          recordPath_((folder_ / "record").string()) {
        outcome_.cap = capName(shortage, cap);
        HelperProcess::Options options{.arguments = {"--typed", std::to_string(::getpid()), "x"},
                                       .environment = {std::string(testDesktopControlVariable) + "=" + controlPath_,
                                                       std::string(testPasteboardRecordVariable) + "=" + recordPath_},
                                       .noCoreDump = true};
        switch (shortage) {
            case Shortage::addressSpace:
                options.addressSpaceCap = cap << 20;
                break;
            case Shortage::threads:
                options.threadCap = cap;
                options.user = userOfItsOwn(index);
                // The helper makes its socket and record here as that user.
                std::filesystem::permissions(folder_.path(), std::filesystem::perms::all);
                break;
            case Shortage::descriptors:
                options.descriptorCap = cap;
                break;
        }
        process_ = std::make_unique<HelperProcess>(program, std::move(options));
    }

    void play() {
        HelperProcess& helper = *process_;
        instance_ = readHello(helper);
        outcome_.hello = !instance_.empty();
        if (outcome_.hello) {
            DesktopControlClient first(controlPath_);
            lend(first);
            DesktopControlClient second(controlPath_);
            const json answer = second.call({{"command", "log"}, {"concept", "paste"}});
            outcome_.secondAnswer = answer.dump();
            outcome_.secondClient = servedBy(answer);
            helper.send(instance_, "Ping", {{"sequence", 1}}, "ping");
            outcome_.pingAnswered = reply("ping").has_value();
            if (answered(outcome_.firstClient)) {
                outcome_.firstStillServed = answered(servedBy(first.call({{"command", "log"}})));
            }
            const int refusals =
                (outcome_.firstClient == Served::refused ? 1 : 0) + (outcome_.secondClient == Served::refused ? 1 : 0);
            // A refused client is told before its line is written: the line may still be on its way.
            for (int i = 0; i < refusals; ++i) helper.waitForDiagnostic(refusedLine, 5s);
            outcome_.lentAtTheSignal = PasteboardRecord::read(recordPath_).lazyAtEnd();
            ::kill(helper.pid(), SIGTERM);
        }
        outcome_.status = helper.waitExit(10s);
        if (!outcome_.status) {
            ::kill(helper.pid(), SIGKILL);
            helper.waitExit(10s);
        }
        outcome_.diedOfSignal = helper.diedOfSignal();
        const auto record = PasteboardRecord::read(recordPath_);
        outcome_.textAtEnd = record.textAtEnd();
        outcome_.lazyAtEnd = record.lazyAtEnd();
        outcome_.diagnostics = helper.diagnostics();
        outcome_.refusedLines = linesEqualTo(outcome_.diagnostics, refusedLine);
    }

    const StoryOutcome& outcome() const { return outcome_; }

private:
    // The user's text on the pasteboard, then a clipboard paste into a field that ignores
    // accessibility writes, in an application that never reads the pasteboard: the dictated text
    // stays lent until the restore delay has passed or an end gives the user's text back.
    void lend(DesktopControlClient& control) {
        const json launched =
            control.call({{"command", "launchApplication"}, {"name", "Notizen"}, {"bundleId", "com.example.notes"}});
        outcome_.firstAnswer = launched.dump();
        outcome_.firstClient = servedBy(launched);
        outcome_.paste = "not tried";
        if (outcome_.firstClient != Served::served) return;
        const json editor = launched["pid"];
        if (!control
                 .call({{"command", "addFields"},
                        {"pid", editor},
                        {"fields", {{{"text", "Hallo "}, {"ignoresWrites", true}}}}})
                 .value("ok", false)) {
            return void(outcome_.paste = "no field");
        }
        outcome_.usersTextWritten =
            control.call({{"command", "pasteboardWrite"}, {"text", usersText}}).value("ok", false);
        if (!outcome_.usersTextWritten) return void(outcome_.paste = "no text of the user's");
        if (!control.call({{"command", "pasteReadDelay"}, {"pid", editor}}).value("ok", false)) {
            return void(outcome_.paste = "no read delay");
        }
        process_->send(instance_, "CaptureTarget", {{"sessionId", "S"}}, "target");
        const auto captured = reply("target");
        if (!captured || !(*captured)["payload"].contains("targetHandle")) {
            return void(outcome_.paste = "no target: " + (captured ? captured->dump() : std::string("no reply")));
        }
        process_->send(instance_, "PasteText",
                       {{"pasteId", "P"},
                        {"sessionId", "S"},
                        {"text", dictatedText},
                        {"routing", "recordingTarget"},
                        {"targetHandle", (*captured)["payload"]["targetHandle"]},
                        {"restoreDelay", 5}},
                       "paste");
        const auto outcome = reply("paste");
        if (!outcome || (*outcome)["messageType"] != "PasteOutcome" || (*outcome)["payload"]["stage"] != "clipboard") {
            return void(outcome_.paste = "not lent: " + (outcome ? outcome->dump() : std::string("no reply")));
        }
        outcome_.paste = PasteboardRecord::read(recordPath_).lazyAtEnd() ? "lent" : "given back already";
    }

    // The frame answering `requestID`; frames without it (heartbeats) are passed over.
    std::optional<json> reply(const std::string& requestID) {
        const auto deadline = Clock::now() + 10s;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return std::nullopt;
            auto frame = process_->nextFrame(left);
            if (!frame) return std::nullopt;
            if (frame->value("requestId", "") == requestID) return frame;
        }
    }

    TemporaryFolder folder_;
    std::string controlPath_;
    std::string recordPath_;
    std::unique_ptr<HelperProcess> process_;
    std::string instance_;
    StoryOutcome outcome_;
};

class ControlClientShortageProcessTest : public ::testing::TestWithParam<ShortageRow> {};

// One helper per cap, side by side. Every helper that said "hello" serves or refuses each
// control client (refused: the answer above and its line), answers a Ping after the second
// client came, serves the first client still when it did before, and at SIGTERM dies of it with
// the user's text back on the pasteboard, unless its own work found no memory, when it ends
// through its one end with 70 and the text back; one that could not start is refused as a start
// is. None aborts.
TEST_P(ControlClientShortageProcessTest, RefusesOrServesEachClientAndGivesTheTextBackAtSigterm) {
    const ShortageRow& row = GetParam();
    if (sanitizerBuild) GTEST_SKIP() << sanitizerReason(row.shortage);
    if (row.shortage == Shortage::threads && ::geteuid() != 0) {
        GTEST_SKIP() << "the thread cap counts every process of the helper's user, and only root can give the "
                        "helper a user of its own";
    }
    std::optional<ReachableProgram> copy;
    std::string program = systemHelperProgram();
    if (row.shortage == Shortage::threads) {
        copy.emplace();
        if (copy->unreachable) GTEST_SKIP() << *copy->unreachable;
        program = copy->path;
    }
    std::vector<std::unique_ptr<ShortHelper>> helpers;
    for (std::size_t i = 0; i < row.caps.size(); ++i) {
        helpers.push_back(std::make_unique<ShortHelper>(row.shortage, row.caps[i], i, program));
    }
    {
        std::vector<std::jthread> stories;
        for (auto& helper : helpers) stories.emplace_back([&helper] { helper->play(); });
    }

    for (const auto& helper : helpers) {
        std::cout << "[ shortage ] " << row.name << ", " << helper->outcome().summary() << std::endl;
    }
    bool lentAtAnySignal = false;
    bool anyRefused = false;
    for (const auto& helper : helpers) {
        const StoryOutcome& outcome = helper->outcome();
        SCOPED_TRACE(outcome.summary());
        if (!outcome.status) {
            ADD_FAILURE() << "still running 10 s after SIGTERM; " << outcome.diagnostics;
            continue;
        }
        if (!outcome.hello) {
            EXPECT_FALSE(outcome.diedOfSignal) << outcome.diagnostics;
            EXPECT_EQ(*outcome.status, 71) << outcome.diagnostics;
            EXPECT_GT(linesEqualTo(outcome.diagnostics, "HELPER_START_FAILED"), 0) << outcome.diagnostics;
            continue;
        }
        EXPECT_NE(outcome.firstClient, Served::unanswered) << "the first client's answer: " << outcome.firstAnswer;
        const int refusals =
            (outcome.firstClient == Served::refused ? 1 : 0) + (outcome.secondClient == Served::refused ? 1 : 0);
        EXPECT_EQ(outcome.refusedLines, refusals) << outcome.diagnostics;
        // Short of memory for its own work (a frame of its input to read, say), a helper cannot
        // run on: it ends through its one end as at any failure of its own, never by an abort and
        // never as an orderly end, and gives the text back all the same.
        const bool endedOfItsOwnFailure = !outcome.diedOfSignal && outcome.status == 70;
        if (endedOfItsOwnFailure) {
            EXPECT_NE(outcome.diagnostics.find("UNCAUGHT_ERROR:"), std::string::npos) << outcome.diagnostics;
        } else {
            EXPECT_NE(outcome.secondClient, Served::unanswered)
                << "the second client's answer: " << outcome.secondAnswer;
            anyRefused = anyRefused || refusals > 0;
            EXPECT_TRUE(outcome.pingAnswered) << "the helper did not run on; " << outcome.diagnostics;
            if (answered(outcome.firstClient)) {
                EXPECT_TRUE(outcome.firstStillServed) << "the first client was let go; " << outcome.diagnostics;
            }
            EXPECT_EQ(*outcome.status, 128 + SIGTERM) << outcome.diagnostics;
            EXPECT_TRUE(outcome.diedOfSignal) << outcome.diagnostics;
            lentAtAnySignal = lentAtAnySignal || outcome.lentAtTheSignal;
        }
        EXPECT_FALSE(outcome.lazyAtEnd) << "the dictated text was still lent when the helper ended";
        if (outcome.usersTextWritten) {
            EXPECT_EQ(outcome.textAtEnd, usersText) << outcome.diagnostics;
        } else {
            EXPECT_NE(outcome.textAtEnd, dictatedText) << outcome.diagnostics;
        }
    }
    // The sweep reaches both what it is about: a helper that ran on with its text lent when it
    // was terminated, and one that ran on with a client refused for want of what its thread needs.
    EXPECT_TRUE(lentAtAnySignal) << "no helper had the dictated text lent at SIGTERM";
    EXPECT_TRUE(anyRefused) << "no cap left a helper short of what a client needs";
}

INSTANTIATE_TEST_SUITE_P(Caps, ControlClientShortageProcessTest,
                         ::testing::Values(ShortageRow{"AddressSpace", Shortage::addressSpace, capsFrom(60, 200, 4)},
                                           ShortageRow{"Threads", Shortage::threads, capsFrom(4, 16, 1)},
                                           ShortageRow{"Descriptors", Shortage::descriptors, capsFrom(15, 30, 1)}),
                         startRowName<ShortageRow>);

// --- a start short of descriptors ---------------------------------------------------------

class SystemDescriptorCapProcessTest : public ::testing::TestWithParam<DescriptorCapRow> {};

// Every start that cannot get the descriptors it needs before "hello" is refused with 71 and
// its line; every one that said "hello" ends with 0 at the end of input.
TEST_P(SystemDescriptorCapProcessTest, StartRefusedOrEndsWithZero) {
    const DescriptorCapRow& row = GetParam();
    if (sanitizerBuild) GTEST_SKIP() << descriptorSanitizerReason;
    const TemporaryFolder folder("descriptors");
    SweepPlan plan{.program = systemHelperProgram(),
                   .arguments =
                       [](pid_t owner) {
                           return std::vector<std::string>{"--typed", std::to_string(owner), "x"};
                       },
                   .limit = SweepLimit::descriptors,
                   .caps = startDescriptorCaps};
    if (row.desktopSetUp) {
        plan.environment = [&folder](uint64_t cap) {
            const std::string name = std::to_string(cap);
            return std::vector<std::string>{
                std::string(testDesktopControlVariable) + "=" + (folder / ("control-" + name)).string(),
                std::string(testPasteboardRecordVariable) + "=" + (folder / ("record-" + name)).string()};
        };
    }
    expectRefusedStartsOrStatusZero("system helper", SweepEnding::endOfInput, sweepCaps(plan));
}

INSTANTIATE_TEST_SUITE_P(Starts, SystemDescriptorCapProcessTest,
                         ::testing::ValuesIn(descriptorRowsOf(StartedHelper::system)), startRowName<DescriptorCapRow>);

}  // namespace
}  // namespace norvel2::test
