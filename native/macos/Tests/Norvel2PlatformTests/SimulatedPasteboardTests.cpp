/*
 * Exercises the simulated pasteboard's scripting and its threading on a simulated desktop. The
 * fixture builds a desktop, takes its pasteboard and launches one other application, so each
 * change can be put down to this process or to that one. recordChangesTo writes one JSON line per
 * change, and the tests read the whole file back after each step. Lazy items get their text from a
 * TextOnRequest provider, which answers only when a reader asks. The concurrency tests run the
 * desktop on the system clock to check that later actions run on its own thread, then write from
 * four threads while a clipboard manager reads along.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"
#include "TemporaryFolder.h"

namespace norvel2 {
namespace {

// Hands out its text on every request.
class TextOnRequest final : public PasteboardItemDataProvider {
public:
    explicit TextOnRequest(std::string text) : text_(std::move(text)) {}
    // The pasteboard calls this when a reader asks for a type the provider was registered for;
    // storing the text under the requested type is what the reader then receives.
    void provideData(Pasteboard&, PasteboardItem& item, const std::string& type) override {
        item.setString(text_, type);
    }

private:
    std::string text_;
};

// The simulation's pasteboard scripting that the driver-based suites cannot ask of every
// implementation.
class SimulatedPasteboardTest : public ::testing::Test {
protected:
    // Declaration order matters: the pasteboard, the applications and the launched pid all come
    // from desktop, so it must be initialised first.
    std::shared_ptr<SimulatedDesktop> desktop = SimulatedDesktop::make();
    std::shared_ptr<SimulatedPasteboard> pasteboard = desktop->component<SimulatedPasteboard>();
    // Changes made through pasteboard directly are recorded with this pid as writer and own:true;
    // those made as notes carry its pid and own:false.
    pid_t own = ::getpid();
    pid_t notes = desktop->componentRef<SimulatedApplications>().launch("Notizen", "com.example.notes");
    test::TemporaryFolder folder{"pasteboard-record"};

    // Clears, then writes one item whose string is only promised by a provider, plus an empty
    // concealed entry; the clear and the write are two separate changes. A failing ASSERT here
    // returns from this helper only, so the calling test carries on and fails at its own checks.
    void writeLazy(const std::string& text) {
        auto item = pasteboard->makeItem();
        ASSERT_TRUE(item->setDataProvider(std::make_shared<TextOnRequest>(text), {PasteboardType::string}));
        ASSERT_TRUE(item->setString("", PasteboardType::concealed));
        pasteboard->clearContents();
        ASSERT_TRUE(pasteboard->writeObjects({item}));
    }

    static std::vector<std::string> lines(const std::filesystem::path& path) {
        std::vector<std::string> found;
        std::string all = test::TemporaryFolder::read(path);
        // Only text ended by a newline counts as a line, so an unfinished last line is left out
        // and an empty file gives no lines.
        for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
            found.push_back(all.substr(start, end - start));
        }
        return found;
    }
};

TEST_F(SimulatedPasteboardTest, TheRecordHoldsEveryChangeAsItIsMade) {
    const auto path = folder / "record";
    pasteboard->copyTextAsApplication(notes, "the user's text");
    pasteboard->recordChangesTo(path);
    const std::string o = std::to_string(own);
    const std::string n = std::to_string(notes);
    // The first line describes the state already there when recording starts: the copy by notes,
    // at change count 2, with its text.
    std::vector<std::string> expected = {R"({"what":"start","changeCount":2,"writer":)" + n +
                                         R"(,"own":false,"items":1,"text":"the user's text"})"};
    EXPECT_EQ(lines(path), expected) << "the state when recording began";

    // Each change is on disk by the time its call returns.
    writeLazy("dictated \"text\"\n");
    // writeLazy gives two lines: the clear at 3 with no items, then the write at 4, flagged lazy
    // and without text, since none has been provided yet.
    expected.push_back(R"({"what":"clear","changeCount":3,"writer":)" + o + R"(,"own":true,"items":0})");
    expected.push_back(R"({"what":"write","changeCount":4,"writer":)" + o + R"(,"own":true,"items":1,"lazy":true})");
    EXPECT_EQ(lines(path), expected);

    // A read of the lazy text records what was handed over; the pasteboard is unchanged.
    EXPECT_EQ(pasteboard->readStringAsApplication(notes), "dictated \"text\"\n");
    expected.push_back(R"({"what":"provide","changeCount":4,"reader":)" + n + R"(,"text":"dictated \"text\"\u000a"})");
    EXPECT_EQ(lines(path), expected);

    // A refused write is no change.
    pasteboard->setRefusesWrites(true);
    // With writes refused, setString reports false and the count stays at 4, so the following
    // clear is recorded as 5.
    EXPECT_FALSE(pasteboard->setString("refused", PasteboardType::string));
    pasteboard->setRefusesWrites(false);
    pasteboard->clearContents();
    EXPECT_TRUE(pasteboard->setString("copied \xff", PasteboardType::string));
    expected.push_back(R"({"what":"clear","changeCount":5,"writer":)" + o + R"(,"own":true,"items":0})");
    // The byte 0xFF is not UTF-8, so the record carries U+FFFD in its place.
    expected.push_back(R"({"what":"setString","changeCount":6,"writer":)" + o +
                       R"(,"own":true,"items":1,"text":"copied )"
                       "\xef\xbf\xbd"
                       R"("})");
    EXPECT_EQ(lines(path), expected);
    // The record file is created with no group permissions.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::group_all,
              std::filesystem::perms::none);
}

TEST_F(SimulatedPasteboardTest, TheRecordNeverTakesOverAnExistingFile) {
    const auto path = folder / "existing";
    test::TemporaryFolder::write(path, "someone else's\n");
    // The record refuses a path that already exists, even with unrelated content, and that file is
    // left as it was after the next change; a path whose folder does not exist fails the same way.
    EXPECT_THROW(pasteboard->recordChangesTo(path), std::system_error);
    pasteboard->copyTextAsApplication(notes, "text");
    EXPECT_EQ(test::TemporaryFolder::read(path), "someone else's\n");
    EXPECT_THROW(pasteboard->recordChangesTo(folder / "missing" / "record"), std::system_error);
}

// On a clock that moves by itself, later actions run on the desktop's own thread once their
// time has come, earliest first; the desktop going drops what is still pending.
TEST(SimulatedDesktopConcurrencyTest, LaterActionsOnARealClockRunOnceTheirTimeHasCome) {
    // systemClock makes the delays real, so the test waits on a promise with ten seconds as an
    // upper bound rather than sleeping for a fixed time.
    auto desktop = SimulatedDesktop::make(systemClock());
    std::mutex mutex;
    std::vector<std::string> ran;
    std::promise<std::thread::id> second;
    const auto asked = std::chrono::steady_clock::now();
    desktop->after(std::chrono::milliseconds(60), [&] {
        std::lock_guard<std::mutex> guard(mutex);
        ran.push_back("60");
        second.set_value(std::this_thread::get_id());
    });
    // Asked for after the 60 ms action but due first; the expected order checks that actions run
    // by due time, not by the order they were asked for.
    desktop->after(std::chrono::milliseconds(30), [&] {
        std::lock_guard<std::mutex> guard(mutex);
        ran.push_back("30");
    });
    // Still pending when the desktop is reset; the expected list shows it never ran.
    desktop->after(std::chrono::hours(1), [&] {
        std::lock_guard<std::mutex> guard(mutex);
        ran.push_back("never");
    });
    auto done = second.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(60));
    // The 60 ms action reports the id of the thread it ran on, which must differ from the test's
    // thread.
    EXPECT_NE(done.get(), std::this_thread::get_id());
    desktop.reset();  // the hour-long wait is dropped, not waited for
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"30", "60"}));
}

// An action may hold the desktop's last owner; the desktop then goes on the later thread itself.
TEST(SimulatedDesktopConcurrencyTest, ALaterActionMayEndTheDesktop) {
    auto desktop = SimulatedDesktop::make(systemClock());
    std::weak_ptr<SimulatedDesktop> watched = desktop;
    std::promise<void> ran;
    // After the test's own reset below, this copy is the desktop's last owner, so resetting it
    // inside the action ends the desktop on the thread that runs the action.
    desktop->after(std::chrono::milliseconds(10), [held = desktop, &ran]() mutable {
        held.reset();
        ran.set_value();
    });
    desktop.reset();
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The weak_ptr is polled against a ten-second deadline instead of being checked at once, which
    // leaves room for the last reference to go after ran has been signalled.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(watched.expired());
}

// A clipboard manager that reads every change stays correct while many threads write at once.
TEST(SimulatedPasteboardConcurrencyTest, AClipboardManagerReadsEveryWriteOfManyThreads) {
    auto desktop = SimulatedDesktop::make();
    auto pasteboard = desktop->component<SimulatedPasteboard>();
    auto& applications = desktop->componentRef<SimulatedApplications>();
    const pid_t manager = applications.launch("Manager", "com.example.manager", false);
    const pid_t notes = applications.launch("Notes", "com.example.notes", false);
    pasteboard->setKeepsProvidedData(true);
    // Makes the manager a reader of each change; the log then holds one read line for each change
    // it read.
    pasteboard->readChanges(manager);
    std::vector<std::thread> writers;
    // Four threads of 25 writes each: even threads write lazy items without clearing, odd ones
    // copy as notes, 100 writes in all.
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            for (int k = 0; k < 25; ++k) {
                if (i % 2 == 0) {
                    auto item = pasteboard->makeItem();
                    item->setDataProvider(std::make_shared<TextOnRequest>("lazy"), {PasteboardType::string});
                    pasteboard->writeObjects({item});
                } else {
                    pasteboard->copyTextAsApplication(notes, "copied");
                }
            }
        });
    }
    for (auto& writer : writers) writer.join();
    const auto log = desktop->logOf("pasteboard");
    const auto reads =
        std::count(log.begin(), log.end(), "read pid=" + std::to_string(manager) + " type=" + PasteboardType::string);
    // One string read by the manager per write, 4 × 25 = 100, means no change was missed or read
    // twice while the threads contended.
    EXPECT_EQ(reads, 100);
}

}  // namespace
}  // namespace norvel2
