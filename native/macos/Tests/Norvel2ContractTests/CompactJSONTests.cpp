/*
 * Checks that compactJSONText and compactJSONLength give exactly what nlohmann's dump() gives for
 * control bytes, escapes, multibyte text, extreme numbers and nested empty containers. It also
 * checks that text which is not valid UTF-8, and a binary value, makes both functions throw
 * EncodingError instead of producing output.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "Norvel2Contract/CompactJSON.h"
#include "Norvel2Contract/JSONCoding.h"

namespace norvel2 {
namespace {

using nlohmann::json;

TEST(CompactJSONTest, SameTextAsTheLibrary) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
    // Every byte from 0 to 0x1F plus 0x7F, an empty key and a key holding a quote and a line feed
    // must come out byte for byte as dump() writes them.
    const json value = {
        {"controls", controls + "\x7F"},
        {"quotes", "say \"hi\" \\ back/slash"},
        {"unicode", "Grüße 🎤 \xE2\x80\xA8 end"},
        {"numbers",
         {0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), 0.1, -0.0, 1e300,
          12.5, 5e-324}},
        {"nested",
         {{"empty object", json::object()}, {"empty array", json::array()}, {"flags", {true, false, nullptr}}}},
        {"", "empty key"},
        {"k\"ey\n", 1},
    };
    EXPECT_EQ(compactJSONText(value), value.dump());
    EXPECT_EQ(compactJSONLength(value), value.dump().size());
    EXPECT_EQ(compactJSONText(json(std::numeric_limits<double>::quiet_NaN())), "null");
    EXPECT_EQ(compactJSONText(json("x"), 1 << 20), "\"x\"");
}

TEST(CompactJSONTest, TextThatIsNotUTF8HasNoJSONForm) {
    // Bad bytes are caught wherever they sit: in a top-level string, an object value, an object
    // key or an array item.
    for (const json& bad :
         {json("\xC3"), json({{"ok", "\xED\xA0\x80"}}), json({{"\xFF", 1}}), json::array({"a", "\xF5"})}) {
        EXPECT_THROW(compactJSONText(bad), EncodingError);
        EXPECT_THROW(compactJSONLength(bad), EncodingError);
    }
    EXPECT_THROW(compactJSONText(json::binary({1, 2})), EncodingError);
}

}  // namespace
}  // namespace norvel2
