/*
 * Tests `FieldText`, which collapses whitespace, takes prefixes by user-perceived characters and
 * checks containment under canonical equivalence, and `FieldWatch`, which polls a field on an
 * event loop and reports once through a callback. A `PasteLoopDriver` supplies the loop and a
 * clock the tests advance, and `ScriptedField` answers each read from a script. The fixture
 * records each report with the milliseconds elapsed since the watch started. That lets the tests
 * pin down the check times of 50, 150, 350 and 750 ms and the deadline at 1 s.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Norvel2System/Paste/FieldText.h"
#include "Norvel2System/Paste/FieldWatch.h"
#include "PasteLoopDriver.h"

namespace norvel2 {
namespace {

using test::PasteLoopDriver;
using namespace std::chrono_literals;

TEST(FieldTextTest, CollapsesEveryWhitespaceRunToOneSpace) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Runs at either end are collapsed to one space rather than removed, so "\n\ta\r\n b \t"
    // becomes " a b ". Non-breaking and other Unicode spaces count as whitespace, but a zero-width
    // space does not, and an ill-formed byte becomes U+FFFD.
    const std::vector<Case> cases = {
        {"", ""},
        {"a  b", "a b"},
        {"\n\ta\r\n b \t", " a b "},
        {"a\u00A0\u2009\u3000b", "a b"},
        {"a\uFEFF\u2028\u2029\u202F\u205F\u1680\u000B\u000Cb", "a b"},
        {"a\u200Bb", "a\u200Bb"},  // zero-width space is not whitespace here
        {"x\xFFy", "x\uFFFDy"},    // ill-formed byte
    };
    for (const auto& c : cases) EXPECT_EQ(FieldText::collapsed(c.input), c.expected) << c.input;
    int count = 0;
    // Counts every code point below 0x10000 that `isWhitespace` accepts, so adding or removing a
    // single one makes the count differ from 25.
    for (char32_t c = 0; c < 0x10000; ++c) count += FieldText::isWhitespace(c) ? 1 : 0;
    EXPECT_EQ(count, 25);
}

TEST(FieldTextTest, PrefixCountsUserPerceivedCharacters) {
    EXPECT_EQ(FieldText::prefix("abc", 2), "ab");
    EXPECT_EQ(FieldText::prefix("abc", 10), "abc");
    // "e" with a combining acute is one character, so a two-character prefix also takes the "x".
    EXPECT_EQ(FieldText::prefix("e\u0301xy", 2), "e\u0301x");
    // A family emoji joined by U+200D is one character, so the "!" is left out.
    EXPECT_EQ(FieldText::prefix("\U0001F469\u200D\U0001F469\u200D\U0001F467!", 1),
              "\U0001F469\u200D\U0001F469\u200D\U0001F467");
    // Regional indicators pair up into flags, so a one-character prefix keeps only the first two
    // scalars.
    EXPECT_EQ(FieldText::prefix("\U0001F1E9\U0001F1EA\U0001F1E6\U0001F1F9", 1), "\U0001F1E9\U0001F1EA");
}

TEST(FieldTextTest, ContainsTreatsCanonicallyEquivalentCharactersAsEqual) {
    struct Case {
        std::string text;
        std::string wanted;
        bool expected;
    };
    // Composed and decomposed spellings match in both directions, and so do marks in a different
    // but canonically equivalent order. A match must end on a character boundary, so "cafe" is not
    // found in "café" or in "cafe" plus a combining accent. An empty wanted text is found in any
    // text.
    const std::vector<Case> cases = {
        {"Grüße aus Köln", "aus Köln", true},
        {"Gru\u0308\u00DFe", "Grüße", true},  // decomposed field, composed text
        {"Grüße", "Gru\u0308\u00DFe", true},  // and the other way round
        {"\u1E69", "s\u0323\u0307", true},    // mark order differs but is canonical
        {"caf\u00E9", "cafe", false},         // a base letter is not a whole character
        {"cafe\u0301", "cafe", false},
        {"\U0001F44D\U0001F3FD", "\U0001F44D", false},
        {"abc", "", true},
        {"", "a", false},
        {"ab ab abc", "abc", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FieldText::contains(c.text, c.wanted), c.expected) << c.text << " / " << c.wanted;
}

// Each thread reads character boundaries with an iterator of its own: checks on several
// threads at once give the answers one thread gives.
TEST(FieldTextConcurrencyTest, ChecksOnSeveralThreadsAtOnceAgree) {
    // Written in decomposed form, so searching for the composed "aus Köln" has to go through
    // canonical equivalence.
    const std::string field = "Gru\u0308\u00DFe aus Ko\u0308ln, wir schreiben hier einen Text.";
    // ICU's one-time set-up happens here first: the library is not built for the race checker,
    // which would take its lazily made tables for a race.
    ASSERT_TRUE(FieldText::contains(field, "aus Köln"));
    // Counts wrong answers from all four threads, which is why it is atomic.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (!FieldText::contains(field, "aus Köln")) ++wrong;
                // "Gru" matches the leading bytes but ends inside the "u" + U+0308 character, so
                // it must not be found.
                if (FieldText::contains(field, "Gru")) ++wrong;  // ends inside "u" + U+0308
                // Five characters are G, r, u with U+0308, ß and e.
                if (FieldText::prefix(field, 5) != "Gru\u0308\u00DFe") ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A field scripted by the sequence of its answers; the last answer repeats.
struct ScriptedField {
    // The deque must not be empty, since `front()` is called on every read.
    std::deque<FieldRead> answers;
    // Counts reads so the tests can check how many checks ran.
    int reads = 0;
    FieldRead operator()() {
        ++reads;
        FieldRead r = answers.front();
        // Keeps the last answer in place so it is repeated on every later read.
        if (answers.size() > 1) answers.pop_front();
        return r;
    }
};

struct Report {
    std::string result;
    std::optional<std::string> reason;
    // Milliseconds between the watch's start and the report.
    uint64_t atMS;
};

class FieldWatchTest : public ::testing::Test {
protected:
    // Starts a watch over `field` for `text` with the service's rules (collapse, 200 characters, 1 s).
    std::shared_ptr<FieldWatch> watch(std::shared_ptr<ScriptedField> field, const std::string& text) {
        // The clock counts in nanoseconds, so the deadline 1'000'000'000 later is one second, and
        // dividing the elapsed time by 1'000'000 gives milliseconds.
        const uint64_t start = driver.now();
        // The reader lambda holds its own shared pointer to the scripted field. The expected text
        // is collapsed and cut to 200 characters before the watch gets it, matching what the
        // service does.
        auto w = std::make_shared<FieldWatch>(
            driver.loop, [field] { return (*field)(); }, FieldText::prefix(FieldText::collapsed(text), 200),
            start + 1'000'000'000ull,
            [this, start](const std::string& result, const std::optional<std::string>& reason) {
                reports.push_back({result, reason, (driver.now() - start) / 1'000'000});
            });
        // No read happens at start; the first check runs 50 ms later.
        w->start();
        return w;
    }
    static std::shared_ptr<ScriptedField> field(std::deque<FieldRead> answers) {
        return std::make_shared<ScriptedField>(ScriptedField{std::move(answers)});
    }

    PasteLoopDriver driver;
    std::vector<Report> reports;
};

TEST_F(FieldWatchTest, WhitespaceVariantsAreConfirmedAtTheFirstCheck) {
    // These are a newline plus a non-breaking space, extra text on both sides of the phrase, and a
    // tab. Each collapses to contain "Hallo Welt und mehr", which is what "Hallo Welt\n\nund mehr"
    // collapses to.
    for (const std::string value :
         {"Hallo\nWelt  und\u00A0mehr", "Vorher: Hallo Welt und mehr!", "Hallo\tWelt und mehr"}) {
        reports.clear();
        auto f = field({FieldRead::value(value)});
        auto w = watch(f, "Hallo Welt\n\nund mehr");
        driver.advance(2s);
        ASSERT_EQ(reports.size(), 1u) << value;
        EXPECT_EQ(reports[0].result, "confirmed");
        EXPECT_FALSE(reports[0].reason);
        EXPECT_EQ(reports[0].atMS, 50u);
        // Confirmation at the 50 ms check ends polling after a single read.
        EXPECT_EQ(f->reads, 1);
    }
}

TEST_F(FieldWatchTest, LongTextIsConfirmedByItsFirst200Characters) {
    std::string text;
    // Each round adds "wö" and a separator that collapses to one space, so 60 rounds give 3 × 60 =
    // 180 characters.
    for (int i = 0; i < 60; ++i) text += "wö" + std::string(i % 2 ? "  " : "\n");  // 180 characters collapsed
    // Doubled, the text collapses to 360 characters; the field holds only the first 200 of them,
    // so confirmation can rest on the 200-character head alone.
    const std::string head = FieldText::prefix(FieldText::collapsed(text + text), 200);
    auto w = watch(field({FieldRead::value("Anfang " + head + " und der Rest fehlt")}), text + text);
    driver.advance(2s);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].result, "confirmed");
}

TEST_F(FieldWatchTest, ChecksFollowTheDoublingScheduleAndReportMismatchOnceAtTheDeadline) {
    auto f = field({FieldRead::value("etwas anderes")});
    auto w = watch(f, "Diktat");
    driver.advance(3s);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].result, "mismatch");
    EXPECT_EQ(reports[0].reason, "textMissing");
    EXPECT_EQ(reports[0].atMS, 1000u);
    // The gaps between checks double (50, 100, 200, 400 ms); the next check would fall after the
    // deadline, so the fifth read happens at 1000 ms instead.
    EXPECT_EQ(f->reads, 5);  // 0.05, 0.15, 0.35, 0.75 and 1.0 s
    // A watch that has reported is no longer running.
    EXPECT_FALSE(w->running());
}

TEST_F(FieldWatchTest, TerminalAnswersTable) {
    struct Case {
        const char* name;
        std::deque<FieldRead> answers;
        std::string text;
        std::string result;
        std::optional<std::string> reason;
        uint64_t atMS;
    };
    // An unavailable answer ends the watch as unobserved at the first check. Pending answers at
    // 50, 150 and 350 ms end it at the third check. Once a value has been read, the table expects
    // mismatch at the 750 ms check instead. With empty expected text the table expects mismatch at
    // the first value read (150 ms). Text that appears only at the third check is still confirmed
    // at 350 ms.
    const std::vector<Case> cases = {
        {"secure field or exited target", {FieldRead::unavailable()}, "x", "unobserved", "fieldUnavailable", 50},
        {"three busy answers in a row", {FieldRead::pending()}, "x", "unobserved", "fieldUnavailable", 350},
        {"busy, other text, busy, busy",
         {FieldRead::pending(), FieldRead::value("y"), FieldRead::pending(), FieldRead::pending()},
         "x",
         "mismatch",
         "textMissing",
         750},
        {"empty expected text", {FieldRead::pending(), FieldRead::value("")}, "", "mismatch", "textMissing", 150},
        {"late arrival",
         {FieldRead::value("a"), FieldRead::value("a"), FieldRead::value("ab x")},
         "x",
         "confirmed",
         std::nullopt,
         350},
    };
    for (const auto& c : cases) {
        reports.clear();
        auto w = watch(field(c.answers), c.text);
        driver.advance(2s);
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].result, c.result) << c.name;
        EXPECT_EQ(reports[0].reason, c.reason) << c.name;
        EXPECT_EQ(reports[0].atMS, c.atMS) << c.name;
    }
}

TEST_F(FieldWatchTest, StoppedWatchNeverReportsEvenWhenItsCheckIsDue) {
    auto f = field({FieldRead::unavailable()});
    auto w = watch(f, "x");
    // Moving the clock directly makes the 50 ms check due without running the loop, so `stop`
    // comes before that check can fire.
    driver.clock->advance(60ms);  // the check is due but has not run
    w->stop();
    driver.advance(2s);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(f->reads, 0);
}

}  // namespace
}  // namespace norvel2
