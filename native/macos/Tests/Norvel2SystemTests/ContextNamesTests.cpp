/*
 * Tests ContextNames::extract, which collects names from texts through a name tagger on a manual
 * clock. The cases check which tagged tokens are kept, deduplication and scalar-order sorting, the
 * maximumNames cap, that cancellation before or during tagging yields nothing, and that a time
 * budget ends the enumeration while keeping what was found. The final test covers how
 * ScreenContextCancellation stores and runs its handler.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LatenciesPassAtOnce.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/NameTagging/SimulatedNameTagger.h"
#include "Norvel2System/Screen/ContextNames.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;

// The desktop and extract share one manual clock, so the tagger's simulated latency advances the
// time extract checks against its budget.
class ContextNamesTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SimulatedDesktop> desktop = SimulatedDesktop::make(clock);
    test::LatenciesPassAtOnce latencies{*desktop, clock};
    SimulatedNameTagger& tagger = desktop->componentRef<SimulatedNameTagger>();
    ScreenContextCancellation token;

    std::vector<std::string> extract(const std::vector<std::string>& texts) {
        return ContextNames::extract(texts, token, tagger, *clock);
    }
};

// Kept are only personal, organization and place tags longer than one grapheme and at most 256
// units. A name occurring several times or in several texts appears once, and the "other" tag is
// dropped.
TEST_F(ContextNamesTest, SelectsTrimsDeduplicatesAndSorts) {
    tagger.teach("Müller", NameTag::personalName);
    tagger.teach("Siemens", NameTag::organizationName);
    tagger.teach("berlin", NameTag::placeName);
    tagger.teach("X", NameTag::personalName);                    // one grapheme: dropped
    tagger.teach(std::string(257, 'a'), NameTag::personalName);  // over 256 units: dropped
    tagger.teach("Zebra", NameTag::other);
    tagger.teach("e\u0301", NameTag::personalName);  // two scalars, one grapheme: dropped

    // No texts gives no names.
    EXPECT_TRUE(extract({}).empty());
    const auto names = extract(
        {"Frau Müller ruft Siemens an. Müller!", "Zebra in berlin, X " + std::string(257, 'a'), "e\u0301 und Siemens"});
    // Upper-case before lower-case: Unicode scalar order.
    EXPECT_EQ(names, (std::vector<std::string>{"Müller", "Siemens", "berlin"}));
}

TEST_F(ContextNamesTest, ExactlyTheNameLimit) {
    std::string text;
    // 300 distinct taught names, more than the cap, so the result size shows the cap is reached
    // exactly.
    for (int i = 0; i < 300; ++i) {
        const auto name = "Name" + std::to_string(1000 + i);
        tagger.teach(name, NameTag::personalName);
        text += name + " ";
    }
    EXPECT_EQ(extract({text}).size(), ContextNames::maximumNames);
}

TEST_F(ContextNamesTest, CancelledBeforeOrDuringGivesNothing) {
    tagger.teach("Anna", NameTag::personalName);
    // Cancelled before the call: no tagger is created at all.
    token.cancel();
    EXPECT_TRUE(extract({"Anna"}).empty());
    EXPECT_EQ(tagger.taggerCount(), 0);

    ScreenContextCancellation during;
    // Cancels the token between two visits; the name seen before cancelling is discarded too, so
    // the result is empty rather than partial.
    struct CancellingTagger final : NameTagger {
        ScreenContextCancellation& token;
        explicit CancellingTagger(ScreenContextCancellation& t) : token(t) {}
        void enumerateNameTags(std::string_view,
                               const std::function<bool(std::string_view, NameTag)>& visit) const override {
            visit("Anna", NameTag::personalName);
            token.cancel();
            visit("Berta", NameTag::personalName);
        }
    } cancelling{during};
    EXPECT_TRUE(ContextNames::extract({"Anna Berta"}, during, cancelling, *clock).empty());
}

TEST_F(ContextNamesTest, BudgetEndsTheEnumerationAndSkipsLaterTexts) {
    tagger.teach("Anna", NameTag::personalName);
    tagger.teach("Berta", NameTag::personalName);
    tagger.teach("Clara", NameTag::personalName);
    tagger.setTokenLatency(60ms);
    // Unlike cancellation, running out of budget keeps the names found so far; the second text is
    // never tagged, which the tagger count of 1 shows.
    const auto names = extract({"Anna Berta Clara", "Clara"});
    // Each token is seen 60 ms after the one before: "Berta" at 180 ms, the next at 240 ms ends it.
    EXPECT_EQ(names, (std::vector<std::string>{"Anna", "Berta"}));
    EXPECT_EQ(tagger.taggerCount(), 1);
}

// Only one handler is kept, a handler runs at most once however often cancel is called, and one
// registered after cancel runs immediately.
TEST(ScreenContextCancellationTest, HandlerRunsOnceAndLateHandlersRunAtOnce) {
    ScreenContextCancellation token;
    int first = 0, second = 0;
    token.onCancel([&] { ++first; });
    token.onCancel([&] { ++second; });  // replaces the first, which never runs
    token.cancel();
    token.cancel();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(token.isCancelled());
    int late = 0;
    token.onCancel([&] { ++late; });
    EXPECT_EQ(late, 1);
    token.onCancel(nullptr);  // clearing runs nothing
}

}  // namespace
}  // namespace norvel2
