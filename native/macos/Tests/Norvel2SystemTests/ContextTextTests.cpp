/*
 * Tests the helpers that bound context text in UTF-16 units. `boundedContextText` repairs
 * ill-formed UTF-8 and then cuts at a maximum without splitting a surrogate pair, and
 * `utf16Length` counts those units. `contextTreeName` trims a title and refuses one that is a
 * single character or wholly numeric, and `joinedContextTreeNames` sorts, deduplicates and bounds
 * a list of names. `CursorContextRanges::make` turns a selection and a text length into the
 * windows before and after it. Each table row's name is streamed into its failure message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Norvel2System/Targets/ContextText.h"
#include "Norvel2System/Targets/CursorContextRanges.h"

namespace norvel2 {
namespace {

// Concatenates `count` copies of `piece`, so a count of 0 gives an empty string; the tests use it
// to build texts right at and around the 8192-unit bound.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// Four UTF-8 bytes but two UTF-16 units, so placing it at the bound shows whether a cut would keep
// only half of the pair.
const std::string kGrinning = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16

// One row: the input, the maximum in UTF-16 units rather than bytes, and the exact expected
// output.
struct BoundCase {
    const char* name;
    std::string text;
    std::size_t maximum;
    std::string expected;
};

TEST(ContextTextTest, BoundedTextCutsUnitsAndNeverSplitsAPair) {
    // Byte length and unit length differ in several rows: 300 two-byte "ä" letters are 300 units
    // and cut to 256, three-byte "€" letters count one unit each, and a lone pair under a maximum
    // of 1 gives an empty string. Each 0xFF becomes U+FFFD, three bytes but one unit, so three of
    // them under a maximum of 2 leave six bytes.
    const std::vector<BoundCase> cases = {
        {"empty", "", 8192, ""},
        {"within bound unchanged", "Hallo Welt", 8192, "Hallo Welt"},
        {"exactly at bound", repeated("a", 8192), 8192, repeated("a", 8192)},
        {"one over", repeated("a", 8193), 8192, repeated("a", 8192)},
        // Units 8191 and 8192 form a pair: taking 8192 units would keep half of it.
        {"pair across the cut", repeated("a", 8191) + kGrinning, 8192, repeated("a", 8191)},
        {"pair just inside", repeated("a", 8190) + kGrinning + "b", 8192, repeated("a", 8190) + kGrinning},
        {"two-byte letters count one unit", repeated("\xC3\xA4", 300), 256, repeated("\xC3\xA4", 256)},
        {"three-byte letters", repeated("\xE2\x82\xAC", 10), 4, repeated("\xE2\x82\xAC", 4)},
        {"pair at bound one", kGrinning, 1, ""},
        {"maximum zero", "abc", 0, ""},
        {"ill-formed byte repaired",
         "a\xFF"
         "b",
         8192,
         "a\xEF\xBF\xBD"
         "b"},
        {"ill-formed bytes repaired then cut", "\xFF\xFF\xFF", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const BoundCase& c : cases) {
        EXPECT_EQ(boundedContextText(c.text, c.maximum), c.expected) << c.name;
        // Independent of the expected string, every result must measure no more than the maximum.
        EXPECT_LE(utf16Length(boundedContextText(c.text, c.maximum)), c.maximum) << c.name;
    }
}

TEST(ContextTextTest, Utf16LengthCountsPairsAsTwo) {
    EXPECT_EQ(utf16Length(""), 0u);
    EXPECT_EQ(utf16Length("abc"), 3u);
    EXPECT_EQ(utf16Length(kGrinning), 2u);
    // "ä" is two bytes and "€" is three, yet each is one unit, so the total is 2 and not 5.
    EXPECT_EQ(utf16Length("\xC3\xA4\xE2\x82\xAC"), 2u);
}

// An empty `expected` means the title is refused as a tree name.
struct TreeNameCase {
    const char* title;
    std::optional<std::string> expected;
};

// Leading and trailing whitespace, including newlines and tabs, is trimmed before the rules apply.
// A title is refused when it is one user-perceived character, even when that character is several
// scalars (e plus a combining accent, or an emoji with a skin tone). It is also refused when every
// character is numeric, non-ASCII digits and fractions included, but one space among the digits is
// enough to accept it.
TEST(ContextTextTest, TreeNameRules) {
    const std::vector<TreeNameCase> cases = {
        {"  Ab  ", "Ab"},
        {"\n\tEntwurf\r\n", "Entwurf"},
        {"A", std::nullopt},
        {"  A  ", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"42", std::nullopt},
        {"2026", std::nullopt},
        {"\xD9\xA3\xD9\xA4", std::nullopt},  // Arabic-Indic digits
        {"\xC2\xBD\xC2\xBC", std::nullopt},  // vulgar fractions are numeric too
        {"4a", "4a"},
        {"12 34", "12 34"},           // the space is not numeric
        {"e\xCC\x81", std::nullopt},  // one character made of two scalars
        {"e\xCC\x81x", "e\xCC\x81x"},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", std::nullopt},  // one emoji with a skin tone
    };
    // The title is quoted in the message so that whitespace at either end is visible.
    for (const TreeNameCase& c : cases) EXPECT_EQ(contextTreeName(c.title), c.expected) << '"' << c.title << '"';
}

TEST(ContextTextTest, TreeNameOfAnOverlongTitleIsBounded) {
    auto name = contextTreeName(" " + repeated("x", 9000) + " ");
    ASSERT_TRUE(name.has_value());
    // After trimming, 9000 "x" letters are cut to the 8192-unit bound; they are ASCII, so the byte
    // size equals the unit count.
    EXPECT_EQ(name->size(), 8192u);
}

TEST(ContextTextTest, JoinedNamesAreSortedByScalarsUniqueAndBounded) {
    EXPECT_EQ(joinedContextTreeNames({}), std::nullopt);
    // Names are ordered by scalar value, so uppercase comes before lowercase and "Ä" (U+00C4)
    // after all ASCII. The duplicate "beta" appears once, while "Alpha" and "alpha" both stay, so
    // uniqueness is case-sensitive.
    EXPECT_EQ(joinedContextTreeNames({"beta", "Alpha", "alpha", "\xC3\x84pfel", "Zeta", "beta"}),
              "Alpha\nZeta\nalpha\nbeta\n\xC3\x84pfel");
    // Two 5000-letter names plus the newline come to 10001 units, which the join cuts to 8192
    // while leaving the first name and its separator whole.
    auto joined = joinedContextTreeNames({repeated("a", 5000), repeated("b", 5000)});
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(utf16Length(*joined), 8192u);
    EXPECT_EQ(joined->substr(0, 5001), repeated("a", 5000) + "\n");
}

struct RangeCase {
    const char* name;
    TextRange selection;
    int64_t total;
    std::optional<TextRange> before;  // none: no ranges at all
    std::optional<TextRange> after;
};

TEST(ContextTextTest, CursorWindows) {
    // Windows span at most 8192 units on each side. For {20000, 5} in 50000, the window before
    // ends at 20000 and starts at 20000 - 8192 = 11808, and the window after starts at 20005 and
    // is capped at 8192. The window before is present even when it is empty, as at the start, but
    // the window after is absent when nothing follows the selection.
    const std::vector<RangeCase> cases = {
        {"cursor at start", {0, 0}, 10, TextRange{0, 0}, TextRange{0, 10}},
        {"cursor at end", {10, 0}, 10, TextRange{0, 10}, std::nullopt},
        {"selection to end", {4, 6}, 10, TextRange{0, 4}, std::nullopt},
        {"middle selection", {3, 2}, 10, TextRange{0, 3}, TextRange{5, 5}},
        {"empty text", {0, 0}, 0, TextRange{0, 0}, std::nullopt},
        {"large text", {20000, 5}, 50000, TextRange{11808, 8192}, TextRange{20005, 8192}},
        {"exactly one window before", {8192, 0}, 8192, TextRange{0, 8192}, std::nullopt},
        {"one more than a window", {8193, 0}, 8194, TextRange{1, 8192}, TextRange{8193, 1}},
    };
    for (const RangeCase& c : cases) {
        // `make` reports an inconsistent selection by returning no value, so every row here must
        // produce one.
        auto ranges = CursorContextRanges::make(c.selection, c.total);
        ASSERT_TRUE(ranges.has_value()) << c.name;
        EXPECT_EQ(ranges->before, *c.before) << c.name;
        EXPECT_EQ(ranges->after, c.after) << c.name;
    }
}

TEST(ContextTextTest, CursorWindowsRefuseInconsistentSelections) {
    constexpr int64_t big = INT64_MAX;
    // Refused selections include a location past the end, any negative value, a selection running
    // past the total ({5, 6} in 10), and sums that would overflow int64 ({big, big} and {1, big}).
    const std::vector<std::pair<TextRange, int64_t>> refused = {
        {{11, 0}, 10}, {{-1, 0}, 10}, {{0, -1}, 10},     {{0, 0}, -1},
        {{5, 6}, 10},  {{0, 11}, 10}, {{big, big}, big}, {{1, big}, big},
    };
    for (const auto& [selection, total] : refused) {
        EXPECT_FALSE(CursorContextRanges::make(selection, total).has_value())
            << selection.location << "+" << selection.length << " of " << total;
    }
    // A cursor at INT64_MAX with length 0 fits exactly, so it is accepted, and its window before
    // is the last 8192 units.
    auto whole = CursorContextRanges::make({big, 0}, big);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->before, (TextRange{big - 8192, 8192}));
    EXPECT_FALSE(whole->after.has_value());
}

}  // namespace
}  // namespace norvel2
