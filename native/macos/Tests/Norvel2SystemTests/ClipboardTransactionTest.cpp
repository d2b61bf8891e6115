/*
 * Tests ClipboardTransaction against a simulated pasteboard whose time is driven by a test paste
 * loop. Each test starts with another application's two items on the board, then runs prepare,
 * arm, the target's read and restore while advancing the driver's clock, since elapsed time is
 * what triggers the timed give-back. The checks cover three things: the lent text is provided
 * lazily behind a concealed marker, the user's items come back after the read or the deadline, and
 * foreign copies, sealing and refused writes never overwrite or lose anything. The fixture shares
 * one board and one transaction, and calls follow the order prepare then arm before any read is
 * counted.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"
#include "Norvel2System/Paste/ClipboardTransaction.h"
#include "PasteLoopDriver.h"

namespace norvel2 {
namespace {

using test::PasteLoopDriver;
using namespace std::chrono_literals;
using Content = std::vector<SimulatedPasteboard::ItemContent>;

// Copies the characters into pasteboard bytes; the image item builds its std::string with an
// explicit length of 6 so the embedded NUL survives.
PasteboardData bytes(const std::string& s) { return PasteboardData(s.begin(), s.end()); }

// What the user copied: two items, one of them with two types.
const Content kUserItems = {
    {{"public.utf8-plain-text", bytes("Meine Notiz")}, {"public.html", bytes("<b>Meine Notiz</b>")}},
    {{"public.png", bytes(std::string("\x89PNG\0\x01", 6))}},
};
// Owner of the user's copy, kept distinct from kTarget so a read by this application can be told
// apart from the target's read.
constexpr pid_t kOtherApp = 4711;

// Renders content as one comparable string: each item in brackets, each type as "type=bytes;", so
// whole boards can be compared with EXPECT_EQ; empty content gives "".
std::string describe(const Content& content) {
    std::string out;
    for (const auto& item : content) {
        out += "[";
        for (const auto& [type, data] : item) {
            // A nullopt payload is data to be provided on demand and prints "(lazy)", while an
            // empty buffer prints nothing after "=", as the concealed marker does.
            out += type + "=" + (data ? std::string(data->begin(), data->end()) : std::string("(lazy)")) + ";";
        }
        out += "]";
    }
    return out;
}

class ClipboardTransactionTest : public ::testing::Test {
protected:
    // The user's items are written before the transaction exists, so its first backup sees them;
    // the PasteLoop gets the driver's loop and a slice callback through which the transaction can
    // run the loop while it waits.
    ClipboardTransactionTest() {
        board->writeAsApplication(kOtherApp, kUserItems);
        clipboard =
            std::make_shared<ClipboardTransaction>(board, PasteLoop{driver.loop, [this](auto d) { driver.slice(d); }});
    }

    std::string onBoard() const { return describe(board->contents()); }
    // Reading as kTarget is what the transaction counts as the target's read.
    std::optional<std::string> targetReads() { return board->readStringAsApplication(kTarget); }

    static constexpr pid_t kTarget = 5000;
    PasteLoopDriver driver;
    std::shared_ptr<SimulatedDesktop> desktop = SimulatedDesktop::make(driver.clock);
    std::shared_ptr<SimulatedPasteboard> board = desktop->component<SimulatedPasteboard>();
    std::shared_ptr<ClipboardTransaction> clipboard;
    // Expected board after any give-back, computed once from kUserItems.
    const std::string userBoard = describe(kUserItems);
};

// The board holds one item: the lazy text beside an empty concealed marker, and the user's items
// are kept as backup.
TEST_F(ClipboardTransactionTest, LendsTheTextLazilyWithTheConcealedMarkerAndGivesTheItemsBackAfterTheRead) {
    clipboard->prepare("Diktat");
    EXPECT_TRUE(clipboard->owned());
    const auto lent = board->contents();
    ASSERT_EQ(lent.size(), 1u);
    EXPECT_EQ(describe(lent), "[public.utf8-plain-text=(lazy);org.nspasteboard.ConcealedType=;]");
    ASSERT_TRUE(clipboard->arm(1.0));
    driver.advance(50ms);
    EXPECT_EQ(targetReads(), "Diktat");
    // The read happened at 50 ms; at 540 ms (490 ms after it) the text is still lent, and at 560
    // ms (510 ms after it) the items are back, so the give-back follows the read by between 490
    // and 510 ms.
    driver.advance(490ms);
    EXPECT_TRUE(clipboard->read());
    EXPECT_NE(onBoard(), userBoard);  // still lent out 0.49 s after the read
    driver.advance(20ms);
    EXPECT_EQ(onBoard(), userBoard);
    EXPECT_FALSE(clipboard->holdsBackup());
}

// Armed for 1.0 s with no read: still lent at 950 ms, back by 1150 ms.
TEST_F(ClipboardTransactionTest, WithoutAReadTheDeadlineGivesTheItemsBack) {
    clipboard->prepare("Diktat");
    ASSERT_TRUE(clipboard->arm(1.0));
    driver.advance(950ms, 10ms);
    EXPECT_NE(onBoard(), userBoard);
    driver.advance(200ms, 10ms);
    EXPECT_EQ(onBoard(), userBoard);
}

// An empty backup restores to an empty board and still counts as success.
TEST_F(ClipboardTransactionTest, AnEmptyPasteboardComesBackEmpty) {
    board->clearContents();
    clipboard->prepare("Diktat");
    EXPECT_TRUE(clipboard->restore());
    EXPECT_TRUE(board->contents().empty());
}

// The foreign copy lands after arm, so neither the deadline nor an explicit restore may write the
// backup over it, and restore returns false.
TEST_F(ClipboardTransactionTest, ACopyByAnotherApplicationIsNeverOverwritten) {
    clipboard->prepare("Diktat");
    ASSERT_TRUE(clipboard->arm(1.0));
    board->copyTextAsApplication(kOtherApp, "Neu kopiert");
    driver.advance(3s, 10ms);
    EXPECT_FALSE(clipboard->restore());
    EXPECT_EQ(board->string(PasteboardType::string), "Neu kopiert");
    // The stale backup goes with the next paste, which backs up the new copy.
    clipboard->prepare("Zweites");
    // The second prepare backed up the foreign copy instead of the stale items, so this restore
    // returns that copy.
    EXPECT_TRUE(clipboard->restore());
    EXPECT_EQ(board->string(PasteboardType::string), "Neu kopiert");
}

TEST_F(ClipboardTransactionTest, TwoPastesInARowKeepTheFirstBackup) {
    clipboard->prepare("Eins");
    ASSERT_TRUE(clipboard->arm(1.0));
    // A second prepare while lending must not back up the first lent text; the backup stays the
    // user's items.
    clipboard->prepare("Zwei");
    ASSERT_TRUE(clipboard->arm(1.0));
    EXPECT_EQ(targetReads(), "Zwei");
    // The target's read happened at 0 ms, so by 600 ms the after-read delay has passed and the
    // original items are back.
    driver.advance(600ms);
    EXPECT_EQ(onBoard(), userBoard);
}

// arm writes a fresh item, which raises the change count, so a read of the earlier item by another
// application is not taken as the target's.
TEST_F(ClipboardTransactionTest, AClipboardManagerReadingFirstDoesNotCountAsTheTargetsRead) {
    clipboard->prepare("Diktat");
    EXPECT_EQ(board->readStringAsApplication(kOtherApp),
              "Diktat");  // a clipboard manager, before the key stroke
    const auto before = board->changeCount();
    ASSERT_TRUE(clipboard->arm(1.0));
    EXPECT_GT(board->changeCount(), before);  // a fresh item
    EXPECT_FALSE(clipboard->read());
    driver.advance(300ms, 10ms);
    EXPECT_EQ(targetReads(), "Diktat");
    EXPECT_TRUE(clipboard->read());
    // 510 ms after the target's read at 300 ms, the give-back is done.
    driver.advance(510ms, 10ms);
    EXPECT_EQ(onBoard(), userBoard);
}

// While a backup is held, a plain copy throws ClipboardError (domain kClipboardTransactionActive,
// code 1) without touching the board; once restored, copy works.
TEST_F(ClipboardTransactionTest, PlainCopyIsRefusedWhileAPasteHoldsTheItems) {
    clipboard->prepare("Diktat");
    const auto count = board->changeCount();
    try {
        clipboard->copy("Kopie");
        FAIL() << "copy went through";
    } catch (const ClipboardError& e) {
        EXPECT_EQ(e.domain(), kClipboardTransactionActive);
        EXPECT_EQ(e.code(), 1);
    }
    EXPECT_EQ(board->changeCount(), count);
    EXPECT_TRUE(clipboard->restore());
    clipboard->copy("Kopie");
    EXPECT_EQ(board->string(PasteboardType::string), "Kopie");
}

// finishRead runs the loop until the give-back: with no read it waits 1 s although arm allowed 5
// s; after a read it waits 0.5 s from that read. Times are driver nanoseconds divided by 1e9.
TEST_F(ClipboardTransactionTest, ShutdownWaitsBrieflyForTheReadThenRestores) {
    clipboard->prepare("Diktat");
    ASSERT_TRUE(clipboard->arm(5.0));
    const uint64_t start = driver.now();
    clipboard->finishRead();
    EXPECT_NEAR(double(driver.now() - start) / 1e9, 1.0, 0.01);
    EXPECT_EQ(onBoard(), userBoard);

    clipboard->prepare("Diktat");
    ASSERT_TRUE(clipboard->arm(5.0));
    driver.advance(100ms);
    EXPECT_EQ(targetReads(), "Diktat");
    const uint64_t readAt = driver.now();
    clipboard->finishRead();
    EXPECT_NEAR(double(driver.now() - readAt) / 1e9, 0.5, 0.01);
    EXPECT_EQ(onBoard(), userBoard);
}

// Once the helper's end has begun, nothing new reaches the pasteboard, whichever way it would
// come; the user's items still come back, also while the give-back waits for the read.
TEST_F(ClipboardTransactionTest, ASealedTransactionWritesNothingNewButStillGivesBack) {
    // After seal, prepare and copy throw and leaveText returns false with the change count
    // unchanged, yet finishRead still restores.
    clipboard->prepare("Diktat");
    ASSERT_TRUE(clipboard->arm(5.0));
    clipboard->seal();
    const auto count = board->changeCount();
    EXPECT_THROW(clipboard->prepare("Zweites Diktat"), ClipboardError);
    EXPECT_THROW(clipboard->copy("Kopie"), ClipboardError);
    EXPECT_FALSE(clipboard->leaveText("Liegen gelassen"));
    EXPECT_EQ(board->changeCount(), count);
    clipboard->finishRead();
    EXPECT_EQ(onBoard(), userBoard);

    // Sealed before the key stroke: arming refuses, so the stroke cannot paste a lent text.
    auto fresh =
        std::make_shared<ClipboardTransaction>(board, PasteLoop{driver.loop, [this](auto d) { driver.slice(d); }});
    // A second transaction on the same board: sealing between prepare and arm makes arm return
    // false, and restore still succeeds.
    fresh->prepare("Diktat");
    fresh->seal();
    EXPECT_FALSE(fresh->arm(5.0));
    EXPECT_TRUE(fresh->restore());
    EXPECT_EQ(onBoard(), userBoard);
}

// A type with no data in the user's copy makes the backup fail with kClipboardBackupFailed before
// anything is written, so the change count stays put.
TEST_F(ClipboardTransactionTest, BackupAndProviderErrorsLeaveEverythingAsItWas) {
    board->writeAsApplication(kOtherApp,
                              {{{"public.utf8-plain-text", bytes("x")}, {"com.example.broken", std::nullopt}}});
    const auto count = board->changeCount();
    try {
        clipboard->prepare("Diktat");
        FAIL();
    } catch (const ClipboardError& e) {
        EXPECT_EQ(e.domain(), kClipboardBackupFailed);
    }
    EXPECT_EQ(board->changeCount(), count);

    board->writeAsApplication(kOtherApp, kUserItems);
    // Items that refuse the concealed type make writing the lent item fail with
    // kClipboardProviderFailed, and the user's items remain.
    board->setItemsRefuseType(PasteboardType::concealed, true);
    try {
        clipboard->prepare("Diktat");
        FAIL();
    } catch (const ClipboardError& e) {
        EXPECT_EQ(e.domain(), kClipboardProviderFailed);
    }
    EXPECT_EQ(onBoard(), userBoard);
}

// When the write-back is refused, restore returns false but keeps the backup; the refused write
// leaves the board empty.
TEST_F(ClipboardTransactionTest, ARefusedRestoreKeepsTheItemsUntilAWriteBackIsAccepted) {
    clipboard->prepare("Diktat");
    ASSERT_TRUE(clipboard->arm(1.0));
    board->setRefusesWrites(true);
    EXPECT_FALSE(clipboard->restore());
    EXPECT_TRUE(clipboard->holdsBackup());
    EXPECT_TRUE(board->contents().empty());
    // A plain copy meanwhile would drop them: it is refused.
    EXPECT_THROW(clipboard->copy("Kopie"), ClipboardError);
    // Three seconds of refused retries keep the backup held.
    driver.advance(3s, 10ms);
    EXPECT_TRUE(clipboard->holdsBackup());
    board->setRefusesWrites(false);
    // Once writes are accepted, a retry puts the items back within 1.1 s and drops the backup.
    driver.advance(1100ms, 10ms);
    EXPECT_EQ(onBoard(), userBoard);
    EXPECT_FALSE(clipboard->holdsBackup());
}

// A refused lending write throws kClipboardWriteFailed but keeps the backup, which blocks plain
// copies until the retry restores it.
TEST_F(ClipboardTransactionTest, ARefusedWriteLosesNothing) {
    board->setRefusesWrites(true);
    try {
        clipboard->prepare("Diktat");
        FAIL();
    } catch (const ClipboardError& e) {
        EXPECT_EQ(e.domain(), kClipboardWriteFailed);
    }
    EXPECT_TRUE(clipboard->holdsBackup());
    try {
        clipboard->copy("Kopie");
        FAIL();
    } catch (const ClipboardError& e) {
        EXPECT_EQ(e.domain(), kClipboardTransactionActive);
    }
    board->setRefusesWrites(false);
    driver.advance(1100ms, 10ms);
    EXPECT_EQ(onBoard(), userBoard);

    // A refused plain copy keeps what the user had, too.
    board->setRefusesWrites(true);
    // A refused plain copy also keeps a backup and gives the user's items back once writes are
    // accepted again.
    EXPECT_THROW(clipboard->copy("Kopie"), ClipboardError);
    board->setRefusesWrites(false);
    driver.advance(1100ms, 10ms);
    EXPECT_EQ(onBoard(), userBoard);
}

// observe records a baseline; a copy by another application after it makes leaveText refuse and
// keep that copy.
TEST_F(ClipboardTransactionTest, LeftTextNeverReplacesAForeignCopy) {
    clipboard->observe();
    board->copyTextAsApplication(kOtherApp, "Neu kopiert");
    EXPECT_FALSE(clipboard->leaveText("Diktat"));
    EXPECT_EQ(board->string(PasteboardType::string), "Neu kopiert");

    clipboard->observe();
    clipboard->prepare("Diktat");
    // Changes made by prepare and restore do not count as foreign, so leaveText is accepted after
    // them.
    EXPECT_TRUE(clipboard->restore());  // our own writes keep the baseline
    EXPECT_TRUE(clipboard->leaveText("Diktat"));
    EXPECT_EQ(board->string(PasteboardType::string), "Diktat");
}

// Left text is a single plain item with no concealed marker and no backup, so no read, deadline or
// finishRead removes it.
TEST_F(ClipboardTransactionTest, LeftTextIsPlainAndStaysHoweverOftenItIsRead) {
    clipboard->observe();
    ASSERT_TRUE(clipboard->leaveText("Diktat"));
    EXPECT_EQ(onBoard(), "[public.utf8-plain-text=Diktat;]");
    EXPECT_FALSE(clipboard->holdsBackup());
    EXPECT_EQ(board->readStringAsApplication(kOtherApp), "Diktat");
    driver.advance(3s, 10ms);
    EXPECT_EQ(targetReads(), "Diktat");
    clipboard->finishRead();
    EXPECT_EQ(onBoard(), "[public.utf8-plain-text=Diktat;]");

    // The next block's text replaces it.
    clipboard->observe();
    ASSERT_TRUE(clipboard->leaveText("Zweites"));
    EXPECT_EQ(board->string(PasteboardType::string), "Zweites");
}

// leaveText is refused while armed and writes nothing; the deadline then restores at 1200 ms.
TEST_F(ClipboardTransactionTest, NoTextIsLeftWhileAPasteHoldsTheUsersItems) {
    clipboard->observe();
    clipboard->prepare("Diktat");
    ASSERT_TRUE(clipboard->arm(1.0));
    const auto count = board->changeCount();
    EXPECT_FALSE(clipboard->leaveText("Blockiert"));
    EXPECT_EQ(board->changeCount(), count);
    driver.advance(1200ms, 10ms);
    EXPECT_EQ(onBoard(), userBoard);
}

}  // namespace
}  // namespace norvel2
