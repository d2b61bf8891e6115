/*
 * Unit tests for the Whisper text helpers: language-code normalisation, prompt token filtering,
 * transcript cleaning, token confidence, grouping segments into sample windows, and the text
 * compression ratio. Each test feeds literal inputs and compares them with expected outputs, so
 * the cases spell out the helpers' contracts. For example, "auto" and the empty string both mean
 * no language, while "Auto" is kept as given.
 */
#include "Norvel2Engine/Sibilo/CompressionRatio.h"
#include "Norvel2Engine/Sibilo/WhisperText.h"
#include "Norvel2Engine/Sibilo/WhisperWindow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

using namespace norvel2;

namespace {

// Every id at or above this one is treated as special by the helpers under test.
constexpr std::int32_t special = 50257;

// Tests that only care about seeks pass the text alone; the tokens and ratio default to empty and
// zero.
WhisperSegment segment(std::int64_t seek, std::string text, std::vector<TokenLogProbabilities> tokens = {},
                       float ratio = 0) {
    return WhisperSegment{seek, std::move(text), std::move(tokens), ratio};
}

}  // namespace

TEST(SibiloTextTest, LanguageNormalisation) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"auto", std::nullopt},
        {"Auto", "Auto"},
        {"de", "de"},
        {"en", "en"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(WhisperText::language(input), expected) << input.value_or("<none>");
    }
}

TEST(SibiloTextTest, PromptKeepsOrdinaryIdsInOrderUpToSixty) {
    // Special ids anywhere in the list are dropped, and the ordinary ones keep their order:
    // {special, 10, special+43, 20} gives {10, 20}.
    EXPECT_EQ(WhisperText::prompt({special, 10, special + 43, 20}, special), (std::vector<std::int32_t>{10, 20}));
    EXPECT_TRUE(WhisperText::prompt({special, special + 1, special + 500}, special).empty());

    std::vector<std::int32_t> many;
    for (int i = 0; i < 75; ++i) many.push_back(i);
    // Of 75 ordinary ids only the first sixty survive, 0 through 59, not the last sixty.
    const auto kept = WhisperText::prompt(many, special);
    ASSERT_EQ(kept.size(), 60u);
    EXPECT_EQ(kept.front(), 0);
    EXPECT_EQ(kept.back(), 59);

    // Special ids between ordinary ones do not count towards the sixty.
    std::vector<std::int32_t> mixed;
    // 140 ids alternating special and ordinary still yield sixty, because only the 70 ordinary
    // ones count toward the limit.
    for (int i = 0; i < 70; ++i) {
        mixed.push_back(special + i);
        mixed.push_back(i);
    }
    EXPECT_EQ(WhisperText::prompt(mixed, special).size(), 60u);
}

TEST(SibiloTextTest, CleanRemovesTagsAndFoldsWhiteSpace) {
    // Single-word bracket tags and <|...|> tokens vanish, even next to letters as in "ä[Ärger]ö".
    // A bracket with a space inside and a <|...|> holding a bar both stay. A leading no-break
    // space and a trailing paragraph separator are trimmed, and an ideographic space next to a
    // space folds into one space. An ideographic space alone between words is kept.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"[MUSIC] Hallo", "<|de|>Welt  "}, "Hallo Welt"},
        {{"[BLANK_AUDIO]", "<|endoftext|><|0.00|>"}, ""},
        {{"[two words] stay"}, "[two words] stay"},
        {{"  a\t\n b\n"}, "a b"},
        {{"\u00A0Grüße\u3000 aus\u3000Köln\u2029"}, "Grüße aus\u3000Köln"},
        {{"x<|a|b|>y"}, "x<|a|b|>y"},
        {{}, ""},
        {{"ä[Ärger]ö"}, "äö"},
    };
    for (const auto& [texts, expected] : cases) {
        EXPECT_EQ(WhisperText::clean(texts), expected);
    }
}

TEST(SibiloTextTest, ConfidenceIsTheClampedGeometricMeanOfOrdinaryTokens) {
    // No tokens, or only special ones, give no confidence at all rather than a number.
    EXPECT_EQ(WhisperText::confidence({}, special), std::nullopt);
    EXPECT_EQ(WhisperText::confidence({{{special, -0.1f}}, {{special + 5, -2.0f}}}, special), std::nullopt);

    // The special token's -9 is skipped, so the mean of -0.1 and -0.3 is -0.2, and exp(-0.2) ≈
    // 0.8187.
    const auto mean = WhisperText::confidence({{{1, -0.1f}}, {{special, -9.0f}}, {{2, -0.3f}}}, special);
    ASSERT_TRUE(mean);
    EXPECT_NEAR(*mean, std::exp(-0.2f), 1e-6);
    EXPECT_NEAR(*mean, 0.8187f, 1e-4);

    // A log-probability of 0.5 would give exp(0.5) ≈ 1.65, so the result is clamped to 1.
    EXPECT_EQ(WhisperText::confidence({{{3, 0.5f}}}, special), 1.0f);
    // A map with several entries counts with its first one only.
    EXPECT_NEAR(*WhisperText::confidence({{{4, -1.0f}, {special + 1, 0.0f}}}, special), std::exp(-1.0f), 1e-6);
}

TEST(SibiloTextTest, SplitGroupsSegmentsIntoWindows) {
    struct Case {
        std::vector<std::int64_t> seeks;
        std::vector<SampleRange> ranges;
    };
    // With a total of 1'000'000 and a window of 480'000, each run of equal adjacent seeks forms
    // one window starting at that seek. The cases show its end as the smallest of the next
    // window's seek, seek + 480'000 and the total, but never below its start. So {0, 300'000} ends
    // the first window at 300'000. A seek of 1'200'000 gives the empty range [1'200'000,
    // 1'200'000), and a later seek of 0 after 480'000 leaves the middle window empty.
    const std::vector<Case> cases = {
        {{0, 0, 480'000}, {{0, 480'000}, {480'000, 960'000}}},
        {{0, 300'000}, {{0, 300'000}, {300'000, 780'000}}},
        {{0, 480'000, 900'000}, {{0, 480'000}, {480'000, 900'000}, {900'000, 1'000'000}}},
        {{0, 1'200'000}, {{0, 480'000}, {1'200'000, 1'200'000}}},
        // Equal seeks that are not adjacent form separate windows.
        {{0, 480'000, 0}, {{0, 480'000}, {480'000, 480'000}, {0, 480'000}}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<WhisperSegment> segments;
        for (auto seek : c.seeks) segments.push_back(segment(seek, "x"));
        const auto windows = WhisperWindow::split(segments, 1'000'000, 480'000);
        ASSERT_EQ(windows.size(), c.ranges.size());
        for (std::size_t i = 0; i < windows.size(); ++i) {
            EXPECT_EQ(windows[i].samples, c.ranges[i]) << "window " << i;
        }
    }
}

TEST(SibiloTextTest, SplitJoinsTextTokensAndLargestRatioPerWindow) {
    // Both segments at seek 0 join their raw text, pool their token lists and keep the larger
    // ratio, 2.1 over 1.2, and text() strips the tag. The empty segment still forms its own
    // window, capped at the 600'000 total.
    const auto windows =
        WhisperWindow::split({segment(0, " [MUSIC] Guten", {{{1, -0.1f}}}, 1.2f),
                              segment(0, " Tag", {{{2, -0.2f}}}, 2.1f), segment(480'000, "", {}, 0.5f)},
                             600'000, 480'000);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].rawText, " [MUSIC] Guten Tag");
    EXPECT_EQ(windows[0].text(), "Guten Tag");
    EXPECT_EQ(windows[0].tokenLogProbs.size(), 2u);
    EXPECT_FLOAT_EQ(windows[0].compressionRatio, 2.1f);
    EXPECT_EQ(windows[1].samples, (SampleRange{480'000, 600'000}));
    EXPECT_TRUE(windows[1].text().empty());
}

TEST(SibiloTextTest, CompressionRatioRisesWithRepetition) {
    // Empty text gives a ratio of 0. Forty repeats of one phrase compress to well above 2.4, while
    // a plain sentence stays under it.
    EXPECT_EQ(textCompressionRatio(""), 0.0f);
    std::string loop;
    for (int i = 0; i < 40; ++i) loop += " und dann";
    EXPECT_GT(textCompressionRatio(loop), 2.4f);
    EXPECT_LT(textCompressionRatio("Heute ist ein schöner Tag."), 2.4f);
}
