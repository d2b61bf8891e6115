/*
 * Tests for the simulated desktop's pasteboard, driven through a DesktopDriver that also plays a
 * second application. The tests check several rules: the change count rises on each write by
 * either side and stays put on reads, and a refused write leaves both the count and the contents
 * as they were. Items fetched earlier go empty once a later write replaces them, and a lazily
 * provided item asks its provider once per read, on the thread doing the read. RecordingProvider
 * logs the calling threads under a mutex so concurrent reads can be counted afterwards.
 * writeLazyText places such an item and returns its provider for that check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "DesktopDriver.h"

namespace norvel2 {
namespace {

using test::DesktopDriver;
using test::simulatedDesktopDriver;

// Hands out its text on every request and notes which thread asked.
class RecordingProvider final : public PasteboardItemDataProvider {
public:
    explicit RecordingProvider(std::string text) : text_(std::move(text)) {}

    // The thread id is logged under the lock because several reader threads may call this at once.
    // The lock is released before setString, so the item is filled without holding it.
    void provideData(Pasteboard&, PasteboardItem& item, const std::string& type) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            threads_.push_back(std::this_thread::get_id());
        }
        item.setString(text_, type);
    }

    // Returns a copy taken under the lock, so a caller can inspect it while readers may still be
    // calling provideData.
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> guard(mutex_);
        return threads_;
    }

private:
    std::string text_;
    std::mutex mutex_;
    // One entry per provideData call, in call order; tests compare its length with the number of
    // reads made.
    std::vector<std::thread::id> threads_;
};

// Puts one lazily provided text item with the concealed marker on the pasteboard.
std::shared_ptr<RecordingProvider> writeLazyText(Pasteboard& pasteboard, const std::string& text) {
    // Held by shared_ptr so the item and the caller can both keep it; the returned copy lets the
    // test read the thread log afterwards.
    auto provider = std::make_shared<RecordingProvider>(text);
    auto item = pasteboard.makeItem();
    // Only the string type is promised lazily; its data is fetched from the provider when someone
    // reads it.
    EXPECT_TRUE(item->setDataProvider(provider, {PasteboardType::string}));
    // The concealed type is stored as plain empty data, so reading it does not reach the provider.
    EXPECT_TRUE(item->setString("", PasteboardType::concealed));
    pasteboard.clearContents();
    EXPECT_TRUE(pasteboard.writeObjects({item}));
    return provider;
}

class DesktopPasteboardTest : public ::testing::Test {
protected:
    // Each test gets a fresh simulated desktop, so change counts and contents do not carry over
    // between tests.
    DesktopDriver desktop = simulatedDesktopDriver();
};

TEST_F(DesktopPasteboardTest, ChangeCountMovesOnEveryWrite) {
    pid_t other = desktop.launchApplication("Notes");
    Pasteboard& board = *desktop.pasteboard;
    // The initial count comes first; each later entry follows one kind of write: clear, item
    // write, direct setString, the other application's copy, and a lazy write.
    std::vector<int64_t> counts{board.changeCount()};
    board.clearContents();
    counts.push_back(board.changeCount());
    auto item = board.makeItem();
    ASSERT_TRUE(item->setString("one", PasteboardType::string));
    ASSERT_TRUE(board.writeObjects({item}));
    counts.push_back(board.changeCount());
    ASSERT_TRUE(board.setString("two", PasteboardType::string));
    counts.push_back(board.changeCount());
    desktop.applicationCopiesText(other, "three");
    counts.push_back(board.changeCount());
    writeLazyText(board, "four");
    counts.push_back(board.changeCount());
    // Strictly greater at every step; the streamed index names the write that failed to move the
    // count.
    for (size_t i = 1; i < counts.size(); ++i) EXPECT_GT(counts[i], counts[i - 1]) << "write " << i;
    // Reading is no change.
    int64_t before = board.changeCount();
    // This read goes through the lazy provider, yet the count checked below is unchanged.
    EXPECT_EQ(board.string(PasteboardType::string), "four");
    EXPECT_EQ(desktop.applicationReadsText(other), "four");
    EXPECT_EQ(board.changeCount(), before);
}

TEST_F(DesktopPasteboardTest, ARefusedWriteChangesNothing) {
    pid_t other = desktop.launchApplication("Notes");
    desktop.applicationCopiesText(other, "the user's text");
    Pasteboard& board = *desktop.pasteboard;
    int64_t count = board.changeCount();
    desktop.refusePasteboardWrites(true);

    auto item = board.makeItem();
    // Filling an item is still allowed while refused; only the writes to the board are expected to
    // fail.
    ASSERT_TRUE(item->setString("dictated", PasteboardType::string));
    EXPECT_FALSE(board.writeObjects({item}));
    EXPECT_FALSE(board.setString("dictated", PasteboardType::string));
    EXPECT_EQ(board.changeCount(), count);
    // Both our side and the other application still see the text copied before the refusal.
    EXPECT_EQ(board.string(PasteboardType::string), "the user's text");
    EXPECT_EQ(desktop.applicationReadsText(other), "the user's text");

    desktop.refusePasteboardWrites(false);
    // Once writes are allowed again the same call succeeds, so the refusal leaves nothing pending.
    EXPECT_TRUE(board.setString("dictated", PasteboardType::string));
    EXPECT_EQ(desktop.applicationReadsText(other), "dictated");
}

TEST_F(DesktopPasteboardTest, ItemsAnswerOnlyWhileThePasteboardHoldsThem) {
    pid_t other = desktop.launchApplication("Notes");
    desktop.applicationCopiesText(other, "first");
    Pasteboard& board = *desktop.pasteboard;
    // Items fetched while "first" is on the board.
    auto items = board.pasteboardItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->types(), std::vector<std::string>{PasteboardType::string});
    EXPECT_EQ(items[0]->string(PasteboardType::string), "first");
    desktop.applicationCopiesText(other, "second");
    // The old item object still exists but answers nullopt once another write replaced the
    // contents, rather than the stale "first".
    EXPECT_EQ(items[0]->data(PasteboardType::string), std::nullopt);
    // A fresh fetch returns the item holding the new text.
    EXPECT_EQ(board.pasteboardItems().at(0)->string(PasteboardType::string), "second");
}

TEST_F(DesktopPasteboardTest, ClearedPasteboardHasNoItems) {
    Pasteboard& board = *desktop.pasteboard;
    board.clearContents();
    EXPECT_TRUE(board.pasteboardItems().empty());
    // After a clear, string() gives nullopt, not an empty string.
    EXPECT_EQ(board.string(PasteboardType::string), std::nullopt);
}

TEST(DesktopPasteboardConcurrencyTest, LazyItemAsksItsProviderOncePerReadOnTheReadingThread) {
    DesktopDriver desktop = simulatedDesktopDriver();
    pid_t other = desktop.launchApplication("Notes");
    Pasteboard& board = *desktop.pasteboard;
    auto provider = writeLazyText(board, "dictated");
    // The provider is not asked when the item is written, only when it is read.
    EXPECT_TRUE(provider->threads().empty());  // nothing is asked before a read

    // Our own read, on this thread.
    EXPECT_EQ(board.string(PasteboardType::string), "dictated");
    // Another application's read, on its own thread.
    std::optional<std::string> readThere;
    std::thread::id readerThread;
    // The reader records its own id so the provider's log can be matched against it.
    std::thread reader([&] {
        readerThread = std::this_thread::get_id();
        readThere = desktop.applicationReadsText(other);
    });
    // Joined before the next read so the log order is fixed: this thread, the reader, then this
    // thread again.
    reader.join();
    EXPECT_EQ(readThere, "dictated");
    // Our own read through the item.
    EXPECT_EQ(board.pasteboardItems().at(0)->string(PasteboardType::string), "dictated");
    // The concealed marker is plain data and asks nobody.
    EXPECT_EQ(board.pasteboardItems().at(0)->string(PasteboardType::concealed), "");

    auto threads = provider->threads();
    // Exactly three entries: the three string reads, and none for the concealed read.
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    EXPECT_EQ(threads[1], readerThread);
    EXPECT_EQ(threads[2], std::this_thread::get_id());
}

TEST(DesktopPasteboardConcurrencyTest, ReadsFromManyThreadsEachGetTheProvidersText) {
    DesktopDriver desktop = simulatedDesktopDriver();
    pid_t other = desktop.launchApplication("Notes");
    auto provider = writeLazyText(*desktop.pasteboard, "dictated");
    std::atomic<int> good{0};
    std::vector<std::thread> readers;
    // There are 8 threads doing 50 reads each, 400 in all. Even-numbered threads read as the other
    // application, and odd ones through our own pasteboard.
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&, i] {
            for (int k = 0; k < 50; ++k) {
                auto text = i % 2 == 0 ? desktop.applicationReadsText(other)
                                       : desktop.pasteboard->string(PasteboardType::string);
                if (text == "dictated") ++good;
            }
        });
    }
    for (auto& reader : readers) reader.join();
    // Every one of the 400 reads got the provider's text.
    EXPECT_EQ(good.load(), 400);
    // The provider was asked once per read, so no answer was reused between reads or threads.
    EXPECT_EQ(provider->threads().size(), 400u);
}

}  // namespace
}  // namespace norvel2
