// What the process that starts the helper prepares through the environment (TestDesktopSetup.h):
// a set-up that cannot be done stops the start at once with a line that says which and why,
// and leaves nothing behind that would stop the next start.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>

#include "HelperProcess.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "Norvel2Helper/TestDesktopSetup.h"
#include "PasteboardRecord.h"
#include "SystemHelperTestSupport.h"
#include "TemporaryFolder.h"

namespace norvel2::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The same helper arguments as in the other process tests.
std::vector<std::string> helperArguments() { return {"--typed", std::to_string(::getpid()), "x"}; }

// The start of the diagnostics line for a refused set-up; for a variable V it is
// "TEST_DESKTOP_SETUP_FAILED:V:".
std::string setupFailure(const char* variable) { return std::string("TEST_DESKTOP_SETUP_FAILED:") + variable + ":"; }

// The applications file is only read when it is a regular file of bounded size: anything else
// is refused at once, before the helper serves.
TEST(TestDesktopSetupProcessTest, AnApplicationsFileThatIsNoBoundedListIsRefusedAtOnce) {
    const TemporaryFolder folder("setup-applications");
    const auto fifo = folder / "fifo";
    // Reading a FIFO that nobody writes to would block.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto huge = folder / "huge.json";
    // Valid JSON all through (a list, then blanks), so only the bound can refuse it.
    {
        std::string text = "[]";
        // "[]" padded with spaces to one byte past the bound; for a bound of 10 the text would be
        // "[]" followed by 9 spaces.
        text.resize(maximumTestDesktopApplicationsBytes + 1, ' ');
        TemporaryFolder::write(huge, text);
    }
    const auto nul = folder / "nul.json";
    // The explicit length keeps the NUL byte and the text after it inside the string; a plain C
    // string would end at the NUL.
    TemporaryFolder::write(nul, std::string("[{\"name\": \"Notizen\"}]\0[{\"name\": 7}]", 36));

    struct Case {
        std::string label;
        fs::path file;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a FIFO nobody writes", fifo, "not a regular file"},        {"a folder", folder.path(), "not a regular file"},
        {"a device without end", "/dev/zero", "not a regular file"}, {"a list past the bound", huge, "larger than"},
        {"a list with a NUL byte after it", nul, "NUL byte"},
    };
    for (const auto& c : cases) {
        // Each case starts a helper with only the applications variable set.
        HelperProcess helper(systemHelperProgram(),
                             {.arguments = helperArguments(),
                              .environment = {std::string(testDesktopApplicationsVariable) + "=" + c.file.string()}});
        // Exit status 64 before any hello: the start stops at the set-up check.
        EXPECT_EQ(helper.waitExit(), 64) << c.label;
        const auto& line = helper.diagnostics();
        EXPECT_NE(line.find(setupFailure(testDesktopApplicationsVariable)), std::string::npos)
            << c.label << ": " << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << c.label << ": " << line;
        // Nothing is written on the helper's output, so it never began to serve.
        EXPECT_EQ(helper.rawOutput(), "") << c.label;
    }
}

// Every set-up is checked before any is made: whichever is refused, neither the pasteboard
// record nor the control socket is left, and a start with the fault mended succeeds on the same
// paths.
TEST(TestDesktopSetupProcessTest, ARefusedSetUpLeavesNothingBehindForTheNextStart) {
    // The three set-up paths that a start is given through the environment.
    struct Paths {
        fs::path applications, record, control;
        std::vector<std::string> environment() const {
            return {std::string(testDesktopApplicationsVariable) + "=" + applications.string(),
                    std::string(testPasteboardRecordVariable) + "=" + record.string(),
                    std::string(testDesktopControlVariable) + "=" + control.string()};
        }
    };
    struct Case {
        std::string label;
        // Points one set-up of the good paths at a fault made in `folder`.
        std::function<void(Paths&, const fs::path& folder)> fault;
        const char* variable;
        std::string reason;
    };
    // Puts a regular file with known content at the path, so the test can check afterwards that it
    // was left as it was.
    const auto taken = [](const fs::path& path) { TemporaryFolder::write(path, "someone else's file\n"); };
    const std::vector<Case> cases = {
        {"the control path is taken", [&](Paths& p, const fs::path& f) { taken(p.control = f / "taken"); },
         testDesktopControlVariable, "File exists"},
        {"the control path is too long for a socket",
         [](Paths& p, const fs::path& f) { p.control = f / std::string(120, 'c'); }, testDesktopControlVariable,
         "File name too long"},
        {"the control's folder is missing", [](Paths& p, const fs::path& f) { p.control = f / "missing" / "control"; },
         testDesktopControlVariable, "No such file or directory"},
        {"the control's folder is a file",
         [&](Paths& p, const fs::path& f) {
             // A regular file where the control's folder should be makes the lookup fail with "Not
             // a directory".
             taken(f / "plain");
             p.control = f / "plain" / "control";
         },
         testDesktopControlVariable, "Not a directory"},
        {"the record path is taken", [&](Paths& p, const fs::path& f) { taken(p.record = f / "taken"); },
         testPasteboardRecordVariable, "File exists"},
        {"the record's folder is missing", [](Paths& p, const fs::path& f) { p.record = f / "missing" / "record"; },
         testPasteboardRecordVariable, "No such file or directory"},
        {"the record path is a folder", [](Paths& p, const fs::path& f) { p.record = f; }, testPasteboardRecordVariable,
         "File exists"},
        {"the record's name is too long", [](Paths& p, const fs::path& f) { p.record = f / std::string(300, 'r'); },
         testPasteboardRecordVariable, "File name too long"},
        {"the control path is a folder", [](Paths& p, const fs::path& f) { p.control = f; }, testDesktopControlVariable,
         "File exists"},
        {"the applications file is a FIFO",
         [](Paths& p, const fs::path& f) {
             p.applications = f / "fifo";
             ::mkfifo(p.applications.c_str(), 0600);
         },
         testDesktopApplicationsVariable, "not a regular file"},
        {"the applications file holds no list",
         [](Paths& p, const fs::path& f) {
             p.applications = f / "object.json";
             TemporaryFolder::write(p.applications, R"({"name": "Notizen"})");
         },
         testDesktopApplicationsVariable, "not a list of applications"},
    };
    for (const auto& c : cases) {
        // A fresh folder per case, so nothing one case leaves affects the next.
        const TemporaryFolder folder("setup-retry");
        Paths good{folder / "applications.json", folder / "record", folder / "control"};
        // One application at pid 5,000,000; focusedField on that pid later shows the list was
        // loaded.
        TemporaryFolder::write(good.applications, json::array({{{"name", "Notizen"}, {"pid", 5'000'000}}}).dump());
        Paths faulty = good;
        // Only the copy is changed; `good` keeps the paths for the retry.
        c.fault(faulty, folder.path());
        // Maps each variable to its faulty path, so the line can be checked for the path it names.
        const std::map<std::string, fs::path> paths = {{testDesktopApplicationsVariable, faulty.applications},
                                                       {testPasteboardRecordVariable, faulty.record},
                                                       {testDesktopControlVariable, faulty.control}};

        {
            HelperProcess refused(systemHelperProgram(),
                                  {.arguments = helperArguments(), .environment = faulty.environment()});
            EXPECT_EQ(refused.waitExit(), 64) << c.label;
            const auto& line = refused.diagnostics();
            EXPECT_NE(line.find(setupFailure(c.variable)), std::string::npos) << c.label << ": " << line;
            EXPECT_NE(line.find(c.reason), std::string::npos) << c.label << ": " << line;
            // The line names the path to mend.
            EXPECT_NE(line.find(": " + paths.at(c.variable).string() + "\n"), std::string::npos)
                << c.label << ": " << line;
            EXPECT_EQ(refused.rawOutput(), "") << c.label;
        }
        // symlink_status does not follow links, so a leftover socket or dangling link also counts
        // as left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(good.record))) << c.label << ": the record was left behind";
        EXPECT_FALSE(fs::exists(fs::symlink_status(good.control))) << c.label << ": the socket was left behind";
        // The error_code overloads return false instead of throwing when a name is too long to
        // look up.
        std::error_code unreadable;  // a name too long to look up is no file of anyone's
        // Only a foreign file put in place by the fault is checked for content; the good path was
        // never written beforehand.
        if (fs::is_regular_file(faulty.control, unreadable) && faulty.control != good.control) {
            EXPECT_EQ(TemporaryFolder::read(faulty.control), "someone else's file\n") << c.label;
        }
        if (fs::is_regular_file(faulty.record, unreadable) && faulty.record != good.record) {
            EXPECT_EQ(TemporaryFolder::read(faulty.record), "someone else's file\n") << c.label;
        }

        HelperProcess next(systemHelperProgram(), {.arguments = helperArguments(), .environment = good.environment()});
        // A start that fails gets no further checks; the loop goes on with the next case.
        if (readHello(next).empty()) {
            ADD_FAILURE() << c.label << ": the next start failed: " << next.diagnostics();
            continue;
        }
        DesktopControlClient control(good.control.string());
        // Succeeds only if the applications file was read and pid 5,000,000 is known.
        EXPECT_EQ(control.call({{"command", "focusedField"}, {"pid", 5'000'000}})["ok"], true) << c.label;
        // A working start writes at least one line to the pasteboard record.
        EXPECT_FALSE(PasteboardRecord::read(good.record).lines().empty()) << c.label;
        next.closeInput();
        // Closing input ends the retried helper with exit status 0, as after any normal start.
        EXPECT_EQ(next.waitExit(), 0) << c.label;
    }
}

}  // namespace
}  // namespace norvel2::test
