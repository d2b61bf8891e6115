/*
 * Tests the pure helpers behind Parakeet's script filter and audio padding, with no model
 * involved. target picks the script a transcript should be in, needsFilter decides whether a first
 * decode left that script, and recognize runs the first decode and, when needed, a second hinted
 * one through injected functions. recognizeWith records each hint so the tests can count decodes.
 */
#include "Norvel2Engine/Parakeet/ParakeetAudio.h"
#include "Norvel2Engine/Parakeet/ParakeetScript.h"

#include <gtest/gtest.h>

namespace norvel2 {
namespace {

using ParakeetScript::Target;

struct TargetCase {
    std::optional<std::string> language;
    std::vector<std::string> preferred;
    std::optional<Target> expected;
};

// An explicit language decides the target; "auto", an empty string or no language falls back to
// the first preferred language only, so {de-DE, ru-RU} gives Latin from de-DE. Languages in
// neither script give no target.
TEST(ParakeetScriptTest, TargetFollowsExplicitLanguageOrFirstPreferredOne) {
    const std::vector<TargetCase> cases = {
        {"sr-Latn", {}, Target::latin},         {"sr-Cyrl", {}, Target::cyrillic},
        {"ru", {}, Target::cyrillic},           {"en", {"ru-RU"}, Target::latin},
        {"zh-Hans", {}, std::nullopt},          {"ja", {"en-US"}, std::nullopt},
        {"auto", {"sr-Cyrl-RS"}, std::nullopt},  // Cyrillic needs an explicit language
        {"", {"sr-Latn-RS"}, Target::latin},    {std::nullopt, {"de-DE", "ru-RU"}, Target::latin},
        {std::nullopt, {}, std::nullopt},       {"auto", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParakeetScript::target(c.language, c.preferred), c.expected)
            << c.language.value_or("<none>") << " / " << (c.preferred.empty() ? "[]" : c.preferred.front());
    }
}

// With a Latin target, any non-Latin letter triggers the filter. With a Cyrillic target, text with
// some Cyrillic letters passes and Latin-only text does not. Text without letters never triggers
// it.
TEST(ParakeetScriptTest, NeedsFilterWhenLettersLeaveTheTargetScript) {
    const struct {
        std::string text;
        Target target;
        bool expected;
    } cases[] = {
        {"Grüße aus Straße, Æble, søster, Việt", Target::latin, false},  // ü ß Æ ø ễ are Latin
        {"plain ascii 123", Target::latin, false},
        {"привет мир", Target::latin, true},
        {"hello αβ", Target::latin, true},
        {"12, 34!", Target::latin, false},
        {"hello world", Target::cyrillic, true},
        {"hello мир", Target::cyrillic, false},
        {"12, 34!", Target::cyrillic, false},  // no letters: nothing to filter
        {"", Target::cyrillic, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ParakeetScript::needsFilter(c.text, c.target), c.expected) << c.text;
}

// first answers the unhinted decode and second the hinted one; hints logs every call in order.
struct Decodes {
    std::vector<std::optional<Target>> hints;
    std::string first;
    std::string second;
};

std::string recognizeWith(std::optional<Target> target, Decodes& decodes) {
    // The identity extractor makes each recognized value its own text.
    const std::function<std::string(const std::string&)> text = [](const std::string& r) { return r; };
    const std::function<std::string(std::optional<Target>)> decode = [&](std::optional<Target> hint) {
        decodes.hints.push_back(hint);
        return hint ? decodes.second : decodes.first;
    };
    return ParakeetScript::recognize<std::string>(target, text, decode);
}

// Per these cases, the second result replaces the first only when it is in the target script and
// clean: an <unk> token, having no letters, or still-mixed script keeps the first. Without a
// target there is a single decode.
TEST(ParakeetScriptTest, SecondDecodeRunsOnlyForWrongScriptAndIsKeptOnlyWhenBetter) {
    const struct {
        std::optional<Target> target;
        std::string first;
        std::string second;
        std::string expected;
        bool secondDecode;
    } cases[] = {
        {Target::latin, "привет", "privet", "privet", true},
        {Target::latin, "привет", "pri <unk> vet", "привет", true},
        {Target::latin, "привет", "123", "привет", true},
        {Target::latin, "привет", "privet мир", "привет", true},
        {Target::latin, "Grüße ễ", "unused", "Grüße ễ", false},
        {Target::latin, "hello αβ", "hello", "hello", true},
        {Target::cyrillic, "privet", "privet и", "privet и", true},
        {Target::cyrillic, "privet", "privet", "privet", true},
        {Target::cyrillic, "12, 34!", "unused", "12, 34!", false},
        {std::nullopt, "привет", "unused", "привет", false},
    };
    for (const auto& c : cases) {
        Decodes decodes{{}, c.first, c.second};
        EXPECT_EQ(recognizeWith(c.target, decodes), c.expected) << c.first << " -> " << c.second;
        ASSERT_EQ(decodes.hints.size(), c.secondDecode ? 2u : 1u) << c.first;
        EXPECT_EQ(decodes.hints[0], std::nullopt);
        if (c.secondDecode) {
            EXPECT_EQ(decodes.hints[1], c.target);
        }
    }
}

// Padding appends 16000 zero samples, one second at 16 kHz, after the input, which stays
// unchanged.
TEST(ParakeetScriptTest, PaddingAppendsOneSecondOfSilence) {
    EXPECT_EQ(ParakeetAudio::padded({}), std::vector<float>(16000, 0.0f));
    const auto padded = ParakeetAudio::padded({0.5f, -0.25f});
    ASSERT_EQ(padded.size(), 16002u);
    EXPECT_EQ(padded[0], 0.5f);
    EXPECT_EQ(padded[1], -0.25f);
    EXPECT_EQ(padded.back(), 0.0f);
}

}  // namespace
}  // namespace norvel2
