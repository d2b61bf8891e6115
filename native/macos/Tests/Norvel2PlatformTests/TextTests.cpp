/*
 * Checks the text helpers: the UTF-8 check, repair and single-scalar reader, with ICU's U8_NEXT as
 * the reference, then Base64 encoding, decoding and length, and Unicode whitespace trimming. The
 * UTF-8 tests combine a table of named cases, random bytes from fixed seeds that keep every run
 * the same, and a walk over every lead and second byte. Failures print the input through
 * PrintToString so that non-printing bytes stay visible.
 */
#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Norvel2Platform/Text/Base64.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"
#include "Norvel2Platform/Text/WhitespaceTrimming.h"

namespace norvel2 {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// ICU's own reading, as the reference for ours.
bool wellFormedByICU(const std::string& text) {
    // U8_NEXT reads one code point at i, moves i past it and sets c negative for an ill-formed
    // sequence, so the first negative value decides.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    for (int32_t i = 0, size = static_cast<int32_t>(text.size()); i < size;) {
        UChar32 c;
        U8_NEXT(bytes, i, size, c);
        if (c < 0) return false;
    }
    return true;
}

struct RepairCase {
    const char* name;
    std::string input;
    std::string repaired;
};

TEST(UTF8RepairTest, IllFormedPartsBecomeReplacementCharacters) {
    // The table shows how many replacement characters appear: a valid prefix cut short, at the end
    // or before another byte, becomes one, while overlong forms, surrogates, values above the
    // highest scalar and impossible lead bytes give one per byte.
    const std::vector<RepairCase> cases = {
        {"empty", "", ""},
        {"ascii and nul", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"two-byte", "\xC3\xA9", "\xC3\xA9"},
        {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"first after surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
        {"highest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"truncated two-byte at end", "a\xC3", "a" + R},
        {"truncated three-byte at end", "a\xE2\x82", "a" + R},
        {"truncated four-byte at end", "\xF0\x9F\x98", R},
        {"truncated before ascii", "\xE2\x82z", R + "z"},
        {"truncated before a valid sequence", "\xF0\x9F\xC3\xA9", R + "\xC3\xA9"},
        {"stray continuation bytes", "\x80\xBF", R + R},
        {"overlong two-byte slash", "\xC0\xAF", R + R},
        {"overlong two-byte C1", "\xC1\xBF", R + R},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
        {"overlong four-byte", "\xF0\x80\x80\xAF", R + R + R + R},
        {"high surrogate", "\xED\xA0\x80", R + R + R},
        {"low surrogate", "\xED\xBF\xBF", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"lead F5", "\xF5\x80\x80\x80", R + R + R + R},
        {"byte FF between letters",
         "a\xFF"
         "b",
         "a" + R + "b"},
        {"replacement character itself", R, R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repairUTF8(c.input), c.repaired) << c.name;
    }
}

TEST(UTF8RepairTest, AnyBytesComeOutWellFormedAndValidTextUnchanged) {
    // The fixed seed makes any failure repeat; 5000 strings of up to 24 random bytes are tried.
    std::mt19937 random(12);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 24);
    for (int round = 0; round < 5000; ++round) {
        std::string input;
        for (int n = length(random); n > 0; --n) input.push_back(static_cast<char>(byte(random)));
        const std::string out = repairUTF8(input);
        // ASSERT stops at the first output ICU rejects so one fault does not flood the log; a
        // second repair must then change nothing.
        ASSERT_TRUE(wellFormedByICU(out)) << testing::PrintToString(input);
        EXPECT_EQ(repairUTF8(out), out);
    }
}

// The check and the repair share one decoder; both must agree with ICU, also across the
// eight-byte ASCII runs the check skips whole.
TEST(WellFormedUTF8Test, TheCheckAgreesWithICUAndWithTheRepair) {
    std::mt19937 random(34);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> asciiRun(0, 3);
    for (int round = 0; round < 5000; ++round) {
        std::string input;
        for (int n = length(random); n > 0; --n) {
            // A quarter of the time, a run of 0 to 16 'a' bytes goes before the random byte, so
            // runs both shorter and longer than eight bytes meet ill-formed bytes at every offset.
            if (asciiRun(random) == 0) input.append(static_cast<std::size_t>(byte(random) % 17), 'a');
            input.push_back(static_cast<char>(byte(random)));
        }
        const bool icu = wellFormedByICU(input);
        ASSERT_EQ(isWellFormedUTF8(input), icu) << testing::PrintToString(input);
        // The repair leaves a string unchanged exactly when ICU accepts it.
        EXPECT_EQ(repairUTF8(input) == input, icu) << testing::PrintToString(input);
    }
}

// Every lead byte with every second byte, and third and fourth bytes at the edges of the
// continuation range and outside it, cut after each byte: the scalar, its length and whether
// it is well-formed, as ICU reads them.
TEST(UTF8ScalarTest, ReadsEachScalarAsICUDoes) {
    // ICU gives the length as how far it advanced; on ill-formed input the reader must give
    // U+FFFD, not ICU's negative value.
    auto differs = [](std::string_view text) {
        const auto* data = reinterpret_cast<const uint8_t*>(text.data());
        int32_t length = 0;
        UChar32 expected = 0;
        U8_NEXT(data, length, static_cast<int32_t>(text.size()), expected);
        const UTF8Scalar scalar = utf8ScalarAt(text, 0);
        return scalar.wellFormed != (expected >= 0) ||
               scalar.value != (expected >= 0 ? static_cast<char32_t>(expected) : U'\uFFFD') ||
               scalar.length != static_cast<std::size_t>(length);
    };
    const char laterBytes[] = {'\x80', '\x8F', '\x90', '\x9F', '\xA0', '\xBF', '\x41', '\xC3'};
    // 65536 lead and second pairs, each checked as a one-byte and a two-byte prefix, with 8 third
    // bytes and 64 third-and-fourth combinations: 74 inputs per pair.
    for (int lead = 0; lead < 256; ++lead) {
        for (int second = 0; second < 256; ++second) {
            std::string bytes = {static_cast<char>(lead), static_cast<char>(second)};
            ASSERT_FALSE(differs(bytes.substr(0, 1))) << testing::PrintToString(bytes.substr(0, 1));
            ASSERT_FALSE(differs(bytes)) << testing::PrintToString(bytes);
            for (char third : laterBytes) {
                // resize cuts back to the shared prefix before each new byte, so one buffer serves
                // every length.
                bytes.resize(2);
                bytes.push_back(third);
                ASSERT_FALSE(differs(bytes)) << testing::PrintToString(bytes);
                for (char fourth : laterBytes) {
                    bytes.resize(3);
                    bytes.push_back(fourth);
                    ASSERT_FALSE(differs(bytes)) << testing::PrintToString(bytes);
                }
            }
        }
    }
}

TEST(UTF8ScalarTest, ReadsFromAnyOffsetToTheEnd) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xE2\x82";
    std::vector<std::pair<char32_t, std::size_t>> read;
    // Each length is added to the offset: 1+2+3+4+1+2 sums to the 13 bytes of text, so the loop
    // ends exactly at the end. The stray byte reads as length 1, and the cut-off sequence at the
    // end as one scalar of length 2.
    for (std::size_t at = 0; at < text.size();) {
        const UTF8Scalar scalar = utf8ScalarAt(text, at);
        read.emplace_back(scalar.value, scalar.length);
        at += scalar.length;
    }
    EXPECT_EQ(read,
              (std::vector<std::pair<char32_t, std::size_t>>{
                  {U'a', 1}, {U'\u00E9', 2}, {U'\u20AC', 3}, {U'\U0001F600', 4}, {U'\uFFFD', 1}, {U'\uFFFD', 2}}));
}

struct Base64Case {
    std::string bytes;
    std::string text;
};

TEST(Base64Test, EncodesEveryPaddingLengthAndDecodesBack) {
    // RFC 4648's vectors: zero, two and one padding characters in turn.
    const std::vector<Base64Case> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\x00\x00", 3), "AAAA"},
        {"\xFB\xFF\xBF", "+/+/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encoded(c.bytes), c.text) << c.text;
        // The length function must match the encoded text's size for each padding case.
        EXPECT_EQ(base64EncodedLength(c.bytes.size()), c.text.size()) << c.text;
        EXPECT_EQ(base64Decoded(c.text), c.bytes) << c.text;
    }
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    // All 256 byte values survive a round trip.
    EXPECT_EQ(base64Decoded(base64Encoded(all)), all);
    // 4096 samples of two bytes: the length a full capture block carries.
    EXPECT_EQ(base64EncodedLength(8192), 10924u);
}

TEST(Base64Test, RefusesWhatItWouldNotHaveWritten) {
    // The decoder accepts only text base64Encoded would produce: missing, misplaced or extra
    // padding, padding alone, white space, a character outside the standard alphabet and leftover
    // bits that encoding would have left zero all give an empty optional.
    for (const char* text :
         {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Zm=v", "Z===", "====", "Zm9v\n", "Zm 9v", "Zm9-", "Zh==", "Zm9=", "Zm8v="}) {
        EXPECT_FALSE(base64Decoded(text).has_value()) << text;
    }
}

TEST(WhitespaceTrimmingTest, TrimsUnicodeSpaceAndLineBreaksOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\n\r ", ""},
        {"  text  ", "text"},
        {"\xC2\xA0\xE2\x80\xA8 a b \xE3\x80\x80", "a b"},  // no-break space, line separator, ideographic space
        {"\xC2\x85x\xE2\x80\x8B", "x\xE2\x80\x8B"},        // next line trimmed, zero-width space kept
        {" \xFF ", "\xFF"},                                // invalid bytes count as text
    };
    for (const auto& [input, trimmed] : cases) {
        EXPECT_EQ(trimWhitespaceAndNewlines(input), trimmed) << testing::PrintToString(input);
    }
}

}  // namespace
}  // namespace norvel2
