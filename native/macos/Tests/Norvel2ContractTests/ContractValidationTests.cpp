/*
 * Tests the contract validator: the form of the stored schema text, that the tables built into the
 * program equal the stored schema compiled now, and the rules for envelopes, numbers, frame size,
 * parsing and individual keywords. accepted() judges a value two ways, by literal evaluation of
 * the parsed schema and by the compiled tables, requires both to agree and returns the shared
 * verdict. errorCode() sends frame text through validate() and turns a ContractError into its
 * code: 0 when nothing is thrown, 1 when the schema refuses the frame, and 2 when the frame is too
 * large. Parse errors are not caught and propagate as nlohmann parse_error.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Norvel2Contract/ContractSchema.h"
#include "Norvel2Contract/ContractSchemaTables.h"
#include "Norvel2Contract/ContractValidation.h"
#include "Norvel2Contract/ContractValidationDetail.h"

namespace norvel2 {
namespace {

using nlohmann::json;
namespace CV = ContractValidation;

// Smallest valid Heartbeat frame; it carries no requestId, and its timestamp is a decimal string,
// not a number.
json heartbeat() {
    return {{"protocolVersion", 1},
            {"helperInstanceId", "helper-1"},
            {"messageType", "Heartbeat"},
            {"payload", {{"timestamp", "123"}}}};
}

// A Transcribe frame; the envelope cases show this message type requires requestId, unlike
// Heartbeat.
json transcribe() {
    return {{"protocolVersion", 1},
            {"helperInstanceId", "helper-1"},
            {"requestId", "r1"},
            {"messageType", "Transcribe"},
            {"payload", {{"sessionId", "s"}, {"audioPath", "/tmp/a.wav"}}}};
}

// Both evaluations must agree; the agreed verdict is returned.
bool accepted(const json& value) {
    const bool literal = CV::matches(value, ContractSchema::value());
    const bool compiled = CV::conforms(value);
    EXPECT_EQ(literal, compiled) << value.dump();
    return compiled;
}

// Any exception other than ContractError, such as a parse error, passes through to the caller.
int errorCode(const std::string& frame) {
    try {
        CV::validate(frame);
    } catch (const ContractError& error) {
        EXPECT_EQ(error.domain(), "Norvel2Contract");
        return error.code();
    }
    return 0;
}

TEST(ContractSchemaTest, StoredTextIsOneLineOfASCIIWithTheKeysInOrder) {
    const std::string_view text = ContractSchema::text();
    // Every byte must be printable ASCII (0x20 to 0x7E), which rules out tabs, line feeds and any
    // UTF-8 multibyte sequence.
    for (const char c : text) {
        ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E)
            << "byte " << int(static_cast<unsigned char>(c));
    }
    EXPECT_EQ(text.find('\n'), std::string_view::npos);
    // rfind with start position 0 can only match at offset 0, so this is a "starts with" test on
    // the exact opening bytes.
    EXPECT_EQ(text.rfind("{\"$schema\":\"http://json-schema.org/draft-07/schema#\",\"oneOf\":[", 0), 0u);
    // ordered_json keeps keys in the order they appear in the text; plain json would sort them and
    // hide a wrong order.
    const auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : ordered.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "oneOf", "definitions"}));
    std::vector<std::string> definitions;
    for (const auto& [key, value] : ordered["definitions"].items()) {
        definitions.push_back(key);
    }
    // The expected list is 3 + 1 + 8 + 1 + 27 = 40 definitions, the count the generator insists
    // on.
    std::vector<std::string> expected = {"__schema0", "__schema1", "__schema2", "InferenceEngine"};
    for (int i = 3; i <= 10; ++i) expected.push_back("__schema" + std::to_string(i));
    expected.push_back("ContextCaptureOptions");
    for (int i = 11; i <= 37; ++i) expected.push_back("__schema" + std::to_string(i));
    EXPECT_EQ(definitions, expected);
    // The decimal pattern keeps its doubled backslashes in the stored text.
    EXPECT_NE(text.find(R"x("pattern":"^(0|[1-9][0-9]{0,18})(?![\\s\\S])")x"), std::string_view::npos);
    // Envelope of an alternative, keys in their stored order.
    EXPECT_EQ(
        ordered["oneOf"][71].dump(),
        R"({"type":"object","properties":{"protocolVersion":{"$ref":"#/definitions/__schema0"},)"
        R"("helperInstanceId":{"$ref":"#/definitions/__schema1"},"requestId":{"$ref":"#/definitions/__schema2"},)"
        R"("messageType":{"type":"string","const":"Heartbeat"},"payload":{"type":"object","properties":)"
        R"({"timestamp":{"$ref":"#/definitions/__schema6"}},"required":["timestamp"],"additionalProperties":false}},)"
        R"("required":["protocolVersion","helperInstanceId","messageType","payload"],"additionalProperties":false})");
    // Two calls return the same object address, so the parsed schema is built once and shared.
    EXPECT_EQ(&ContractSchema::value(), &ContractSchema::value()) << "parsed once";
}

// The tables built into the program are the stored schema's: compiling the stored text now,
// as the build did, gives exactly them.
TEST(ContractValidationTest, BuiltTablesAreTheStoredSchemaCompiled) {
    namespace tables = CV::tables;
    // Compiles the stored schema at test time and renders both table sets as source text under the
    // same name, so any difference shows as a text difference.
    const tables::CompiledTables now(ContractSchema::value(), CV::definitions());
    EXPECT_EQ(tables::tablesSource(now.view(), "tables"), tables::tablesSource(tables::storedTables, "tables"));
    const tables::Node& root = tables::storedTables.nodes[tables::storedTables.root];
    // The root has 76 alternatives, one per message, matching the generator's required message
    // count.
    EXPECT_EQ(root.oneOf.count, 76u);
    EXPECT_TRUE(root.flags & tables::discriminated);
}

TEST(ContractValidationTest, EnvelopeRules) {
    struct Case {
        const char* name;
        json frame;
        bool valid;
    };
    // Both helpers take the frame by value, so each case edits its own copy of a fresh frame.
    auto with = [](json frame, const char* key, json value) {
        frame[key] = std::move(value);
        return frame;
    };
    auto without = [](json frame, const char* key) {
        frame.erase(key);
        return frame;
    };
    // 256 copies of a 4-byte sequence make 1024 bytes but only 256 scalars; the 256 and 257 cases
    // show the length limit counts scalars, not bytes.
    const std::string astral256 = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s += "\xF0\x9F\x98\x80";
        return s;
    }();
    // A protocolVersion of 1.0 passes as the integer 1. The message type is matched
    // case-sensitively, so "hello" is valid and "Hello" is not.
    const std::vector<Case> cases = {
        {"heartbeat", heartbeat(), true},
        {"protocolVersion 1.0", with(heartbeat(), "protocolVersion", 1.0), true},
        {"protocolVersion 2", with(heartbeat(), "protocolVersion", 2), false},
        {"protocolVersion \"1\"", with(heartbeat(), "protocolVersion", "1"), false},
        {"protocolVersion true", with(heartbeat(), "protocolVersion", true), false},
        {"no protocolVersion", without(heartbeat(), "protocolVersion"), false},
        {"heartbeat without requestId", heartbeat(), true},
        {"transcribe without requestId", without(transcribe(), "requestId"), false},
        {"transcribe", transcribe(), true},
        {"requestId of 256", with(heartbeat(), "requestId", std::string(256, 'r')), true},
        {"requestId of 257", with(heartbeat(), "requestId", std::string(257, 'r')), false},
        {"required requestId of 257", with(transcribe(), "requestId", std::string(257, 'r')), false},
        {"empty requestId", with(transcribe(), "requestId", ""), false},
        {"requestId null", with(heartbeat(), "requestId", nullptr), false},
        {"empty helperInstanceId", with(heartbeat(), "helperInstanceId", ""), false},
        {"helperInstanceId of 256 astral scalars", with(heartbeat(), "helperInstanceId", astral256), true},
        {"helperInstanceId of 257 astral scalars",
         with(heartbeat(), "helperInstanceId", astral256 + "\xF0\x9F\x98\x80"), false},
        {"helperInstanceId number", with(heartbeat(), "helperInstanceId", 5), false},
        {"identifiers take any characters", with(heartbeat(), "helperInstanceId", " \t\"{}\\"), true},
        {"extra envelope key", with(heartbeat(), "extra", 1), false},
        {"extra payload key", with(heartbeat(), "payload", json{{"timestamp", "1"}, {"extra", 1}}), false},
        {"payload null", with(heartbeat(), "payload", nullptr), false},
        {"payload list", with(heartbeat(), "payload", json::array()), false},
        {"hello",
         json{{"protocolVersion", 1},
              {"helperInstanceId", "h"},
              {"messageType", "hello"},
              {"payload", {{"platform", "darwin"}, {"microphone", ""}, {"paste", true}, {"hotkey", false}}}},
         true},
        {"Hello",
         json{{"protocolVersion", 1},
              {"helperInstanceId", "h"},
              {"messageType", "Hello"},
              {"payload", {{"platform", "darwin"}, {"microphone", ""}, {"paste", true}, {"hotkey", false}}}},
         false},
        {"unknown messageType", with(heartbeat(), "messageType", "Heartbeats"), false},
        {"messageType number", with(heartbeat(), "messageType", 71), false},
        {"top-level scalar", json(1), false},
        {"top-level list", json::array({heartbeat()}), false},
        {"top-level null", json(nullptr), false},
    };
    // Every frame is judged in memory and again as dumped text through validate(); a refusal there
    // must be code 1.
    for (const Case& c : cases) {
        EXPECT_EQ(accepted(c.frame), c.valid) << c.name;
        EXPECT_EQ(errorCode(c.frame.dump()), c.valid ? 0 : 1) << c.name;
    }
}

TEST(ContractValidationTest, DecimalStringsAndNumbers) {
    // Builds a Heartbeat frame with the given value in place of the timestamp.
    const auto timestamp = [](json value) {
        json frame = heartbeat();
        frame["payload"]["timestamp"] = std::move(value);
        return frame;
    };
    // The pattern allows "0" or a nonzero digit followed by at most 18 more digits. So 19 digits
    // pass (even all nines) and 20 fail, a leading zero fails, and the lookahead refuses any
    // trailing character, including a line feed. A JSON number in place of the string fails too.
    const std::vector<std::pair<json, bool>> decimals = {
        {"0", true},
        {"7", true},
        {"1234567890123456789", true},
        {"9999999999999999999", true},
        {"", false},
        {"007", false},
        {"00", false},
        {"+1", false},
        {"-1", false},
        {"1 ", false},
        {" 1", false},
        {"1\n", false},
        {"1.0", false},
        {"1e3", false},
        {"12345678901234567890", false},
        {"18446744073709551615", false},
        {"\xD9\xA1", false},
        {"0x1", false},
        {123, false},
        {nullptr, false},
    };
    for (const auto& [value, valid] : decimals) {
        EXPECT_EQ(accepted(timestamp(value)), valid) << value.dump();
    }

    // Builds a KeyEvent frame with the given keyCode and seq values.
    const auto keyEvent = [](json keyCode, json seq) {
        return json{{"protocolVersion", 1},
                    {"helperInstanceId", "h"},
                    {"messageType", "KeyEvent"},
                    {"payload",
                     {{"seq", std::move(seq)},
                      {"kind", "down"},
                      {"keyCode", std::move(keyCode)},
                      {"modifiers", 0},
                      {"isRepeat", false},
                      {"swallowed", false},
                      {"timestamp", "1"}}}};
    };
    // keyCode is accepted from 0 to 255 inclusive, also when written as a whole float. seq is
    // accepted up to 2^53 - 1 = 9007199254740991; 2^53 and the largest 64-bit unsigned value are
    // refused.
    EXPECT_TRUE(accepted(keyEvent(255, 0)));
    EXPECT_TRUE(accepted(keyEvent(255.0, 0)));
    EXPECT_FALSE(accepted(keyEvent(256, 0)));
    EXPECT_FALSE(accepted(keyEvent(12.5, 0)));
    EXPECT_FALSE(accepted(keyEvent(-1, 0)));
    EXPECT_FALSE(accepted(keyEvent(true, 0)));
    EXPECT_TRUE(accepted(keyEvent(0, 9007199254740991LL)));
    EXPECT_FALSE(accepted(keyEvent(0, 9007199254740992LL)));
    EXPECT_FALSE(accepted(keyEvent(0, 18446744073709551615ULL)));
    // Parsed from text, numbers behave the same as built in memory.
    EXPECT_EQ(
        errorCode(
            R"({"protocolVersion":1.0,"helperInstanceId":"h","messageType":"KeyEvent","payload":{"seq":9007199254740991,"kind":"up","keyCode":2.0e2,"modifiers":63,"isRepeat":true,"swallowed":false,"timestamp":"5"}})"),
        0);
    // seq written as 1e300 is far above 2^53 - 1, so the schema refuses the frame with code 1.
    EXPECT_EQ(
        errorCode(
            R"({"protocolVersion":1,"helperInstanceId":"h","messageType":"KeyEvent","payload":{"seq":1e300,"kind":"up","keyCode":2,"modifiers":63,"isRepeat":true,"swallowed":false,"timestamp":"5"}})"),
        1);
}

TEST(ContractValidationTest, FrameSizeIsCheckedBeforeParsing) {
    // Padding with white space keeps the frame valid JSON of the exact size wanted.
    const std::string frame = heartbeat().dump();
    // maximumFrameBytes is 1048576; trailing spaces bring the dumped heartbeat to exactly that
    // size, and it is still accepted.
    const std::string exact = frame + std::string(CV::maximumFrameBytes - frame.size(), ' ');
    ASSERT_EQ(exact.size(), 1048576u);
    EXPECT_EQ(errorCode(exact), 0);
    // One more byte makes 1048577, and the size error, code 2, wins over everything else.
    EXPECT_EQ(errorCode(exact + " "), 2);
    // Too large and not JSON: the size is reported, so nothing was parsed.
    EXPECT_EQ(errorCode(std::string(1048577, '{')), 2);
}

TEST(ContractValidationTest, NotJSONIsTheParsersOwnError) {
    // Each input is bad JSON: empty, whitespace only, truncated, trailing junk, a lone surrogate
    // escape, or a cut UTF-8 sequence. Each one surfaces as the parser's exception, not as a
    // ContractError.
    for (const std::string frame : {"", "\r", "{", "nul", "{\"a\":1}x", "{\"a\":\"\\ud800\"}", "\"\xC3\""}) {
        EXPECT_THROW(CV::validate(frame), nlohmann::json::parse_error) << frame;
    }
    // Deep nesting is refused by the schema without recursing into the value.
    EXPECT_EQ(errorCode(std::string(500000, '[') + std::string(500000, ']')), 1);
}

}  // namespace
}  // namespace norvel2

namespace norvel2 {
namespace {

// Keyword rules that the stored schema does not reach, on small schemas of their own; the
// compiled evaluation must give the literal verdict on them too.
TEST(ContractValidationTest, KeywordRulesOnOtherSchemas) {
    // Definitions for the small schemas below, reached through "#/definitions/<name>" references.
    const json definitions = {
        {"small", {{"type", "integer"}, {"maximum", 3}}},
        {"word", {{"type", "string"}, {"pattern", "^[a-z]+$"}}},
    };
    struct Case {
        const char* name;
        json schema;
        json value;
        bool valid;
    };
    // An integer matches both "number" and "integer", so oneOf refuses 1 and accepts 1.5, which
    // matches only "number".
    const json twoAlike = {{"oneOf", {{{"type", "number"}}, {{"type", "integer"}}}}};
    // The first two alternatives fix k through const or enum; the third has no tag and requires n
    // instead.
    const json tagged = {
        {"oneOf",
         {{{"type", "object"}, {"properties", {{"k", {{"type", "string"}, {"const", "a"}}}}}, {"required", {"k"}}},
          {{"type", "object"},
           {"properties", {{"k", {{"type", "string"}, {"enum", {"b", "c"}}}}}},
           {"required", {"k"}}},
          {{"type", "object"}, {"properties", {{"n", {{"type", "number"}}}}}, {"required", {"n"}}}}}};
    // Notes on some cases. In "prefix is not checked", "#/xxxxxxxxxxxx" has the same 14 characters
    // as "#/definitions/", and the reference still reaches small. In "tag of another type", k = 1
    // matches no tag, so only the untagged alternative applies, and n = 1 satisfies it.
    const std::vector<Case> cases = {
        {"resolved reference decides alone", {{"$ref", "#/definitions/small"}, {"type", "string"}}, 2, true},
        {"resolved reference refuses alone", {{"$ref", "#/definitions/small"}}, 4, false},
        {"prefix is not checked", {{"$ref", "#/xxxxxxxxxxxxsmall"}}, 4, false},
        {"unknown reference falls through to its neighbours",
         {{"$ref", "#/definitions/none"}, {"type", "string"}},
         "x",
         true},
        {"unknown reference alone accepts anything", {{"$ref", "#/definitions/none"}}, nullptr, true},
        {"short reference", {{"$ref", "#/"}}, nullptr, true},
        {"one of two alternatives", twoAlike, 1.5, true},
        {"both alternatives match", twoAlike, 1, false},
        {"no alternative matches", twoAlike, "1", false},
        {"tagged by const", tagged, {{"k", "a"}}, true},
        {"tagged by enum", tagged, {{"k", "c"}}, true},
        {"untagged alternative", tagged, {{"n", 1}}, true},
        {"tagged and untagged both match", tagged, {{"k", "a"}, {"n", 1}}, false},
        {"tag outside every set", tagged, {{"k", "d"}}, false},
        {"tag of another type", tagged, {{"k", 1}, {"n", 1}}, true},
        {"not an object", tagged, json::array(), false},
        {"allOf needs every part", {{"allOf", {{{"type", "integer"}}, {{"minimum", 2}}}}}, 1, false},
        {"bounds apply without a type", {{"minimum", 2}, {"maximum", 3}}, 2.5, true},
        {"bounds ignore non-numbers", {{"minimum", 2}}, "1", true},
        {"bounds ignore booleans", {{"maximum", 0}}, true, true},
        {"unknown type name", {{"type", "null"}}, nullptr, false},
        {"array without items", {{"type", "array"}}, json::array(), false},
        {"array items checked", {{"type", "array"}, {"items", {{"$ref", "#/definitions/small"}}}}, {1, 2, 4}, false},
        {"array counts",
         {{"type", "array"}, {"items", json::object()}, {"minItems", 1}, {"maxItems", 2}},
         {1, 2},
         true},
        {"other pattern found", {{"$ref", "#/definitions/word"}}, "abc", true},
        {"other pattern not found", {{"$ref", "#/definitions/word"}}, "abc1", false},
        {"pattern found anywhere", {{"type", "string"}, {"pattern", "b"}}, "abc", true},
        {"pattern that does not compile", {{"type", "string"}, {"pattern", "("}}, "(", false},
        {"lengths count scalars",
         {{"type", "string"}, {"minLength", 2}, {"maxLength", 2}},
         "\xF0\x9F\x98\x80\xC3\xA4",
         true},
        {"too few scalars in enough bytes", {{"type", "string"}, {"minLength", 3}}, "\xF0\x9F\x98\x80\xC3\xA4", false},
        {"null counts as present", {{"type", "object"}, {"required", {"a"}}}, {{"a", nullptr}}, true},
        {"open object", {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}}, {{"b", 1}}, true},
        {"closed object without properties", {{"type", "object"}, {"additionalProperties", false}}, {{"b", 1}}, false},
        {"closed empty object", {{"type", "object"}, {"additionalProperties", false}}, json::object(), true},
        {"const compares numbers by value", {{"const", 1}}, 1.0, true},
        {"const keeps booleans apart", {{"const", 1}}, true, false},
        {"enum", {{"enum", {"a", 2}}}, 2.0, true},
        {"const of every kind", {{"enum", {nullptr, false, -2, 0.5, {{"a", 1}}, {1, "b"}}}}, -2.0, true},
        {"const object compares by value", {{"const", {{"a", 1}, {"b", {true}}}}}, {{"b", {true}}, {"a", 1.0}}, true},
        {"const array keeps its order", {{"const", {1, "b"}}}, {"b", 1}, false},
        {"const null is no false", {{"const", nullptr}}, false, false},
        {"const fraction", {{"const", 0.5}}, 0.5, true},
        {"tagged alternatives and untagged ones",
         {{"oneOf",
           {{{"type", "object"}, {"required", {"k"}}, {"properties", {{"k", {{"const", "x"}}}}}},
            {{"type", "object"}, {"required", {"k"}}, {"properties", {{"k", {{"enum", {"y", "z"}}}}}}},
            {{"type", "object"}, {"properties", {{"k", {{"type", "string"}}}}}, {"required", {"n"}}}}}},
         {{"k", "z"}},
         true},
        {"an untagged alternative also matching",
         {{"oneOf",
           {{{"type", "object"}, {"required", {"k"}}, {"properties", {{"k", {{"const", "x"}}}}}},
            {{"type", "object"}}}}},
         {{"k", "x"}},
         false},
        {"integer as float", {{"type", "integer"}}, 3.0, true},
        {"fraction is no integer", {{"type", "integer"}}, 3.5, false},
        {"boolean is no number", {{"type", "number"}}, false, false},
        {"number is no boolean", {{"type", "boolean"}}, 0, false},
        {"NaN is no number", {{"type", "number"}}, std::nan(""), false},
        {"infinity is no number", {{"type", "number"}}, INFINITY, false},
    };
    // Both evaluations are checked against the expected verdict separately, so two wrong answers
    // that agree cannot pass.
    for (const Case& c : cases) {
        const bool literal = CV::detail::Literal{definitions}.matches(c.value, c.schema);
        const bool compiled = CV::detail::compiledMatches(c.value, c.schema, definitions);
        EXPECT_EQ(literal, c.valid) << c.name;
        EXPECT_EQ(compiled, c.valid) << c.name;
    }
}

}  // namespace
}  // namespace norvel2
