/*
 * Checks the hand-written limits table against the stored contract schema from several sides. The
 * 76 alternatives and their requestId rule must line up with the table's rows, and each message's
 * minimal frame must pass both validators. Every case must get its expected verdict from both the
 * compiled check (conforms) and the literal check (matches), and the bounds the cases probe must
 * equal the bounds SchemaLimits collects from the schema. SchemaLimits walks each alternative
 * recursively, following references, choices, properties and list items, and keys every bound by
 * path and keyword. A last test feeds frames whose keys belong to neighbouring alternatives.
 */
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ContractLimitsTable.h"
#include "Norvel2Contract/ContractSchema.h"
#include "Norvel2Contract/ContractValidation.h"

namespace norvel2 {
namespace {

using nlohmann::json;
namespace CV = ContractValidation;

// Every bound of the stored schema by where it applies; bounds that meet at one place
// (a reference beside a narrower "minimum") count with the tighter value.
class SchemaLimits {
public:
    // Starts one walk per oneOf alternative, rooting every path at that alternative's messageType
    // constant. For example, a property sequence inside the payload of the Ping alternative is
    // recorded under "Ping/payload/sequence".
    SchemaLimits() {
        const json& schema = ContractSchema::value();
        for (const json& alternative : schema.at("oneOf")) {
            const std::string name = alternative.at("properties").at("messageType").at("const").get<std::string>();
            for (const auto& [key, property] : alternative.at("properties").items()) {
                collect(property, name + "/" + key);
            }
        }
    }

    // Flattens the map into Limit values. The set orders and compares by path, keyword and bound
    // together, so a bound with the wrong value counts as a different limit.
    std::set<limits::Limit> all() const {
        std::set<limits::Limit> out;
        for (const auto& [where, bound] : bounds_) {
            out.insert({where.first, where.second, bound});
        }
        return out;
    }

private:
    // A reference replaces the node entirely, and keys beside a $ref are not read. For any other
    // node, oneOf, allOf, the numeric bounds, pattern, properties and items are all examined in
    // turn at the same node.
    void collect(const json& schema, const std::string& path) {
        if (schema.contains("$ref")) {
            // Drops the first 14 characters of the reference and looks the remainder up in the
            // definitions. The path stays the same, so a referenced bound is counted where it is
            // used rather than where it is defined.
            collect(CV::definitions().at(schema.at("$ref").get<std::string>().substr(14)), path);
            return;
        }
        // Each choice appends its index, so the second alternative under path P becomes "P|1",
        // matching the "|n" notation of the table's Limit paths.
        if (schema.contains("oneOf")) {
            for (std::size_t i = 0; i < schema.at("oneOf").size(); ++i) {
                collect(schema.at("oneOf")[i], path + "|" + std::to_string(i));
            }
        }
        // allOf parts keep the path unchanged, so bounds they state for the same place meet in
        // merge and only the tighter one survives.
        if (schema.contains("allOf")) {
            for (const json& part : schema.at("allOf")) {
                collect(part, path);
            }
        }
        for (const char* lower : {"minLength", "minimum", "minItems"}) {
            if (schema.contains(lower)) {
                merge(path, lower, schema.at(lower).get<double>(), true);
            }
        }
        for (const char* upper : {"maxLength", "maximum", "maxItems"}) {
            if (schema.contains(upper)) {
                merge(path, upper, schema.at(upper).get<double>(), false);
            }
        }
        // A pattern has no numeric bound, so it is stored with 0. The table's matching Limit must
        // therefore also carry bound 0 to compare equal.
        if (schema.contains("pattern")) {
            merge(path, "pattern", 0, false);
        }
        if (schema.contains("properties")) {
            for (const auto& [key, property] : schema.at("properties").items()) {
                collect(property, path + "/" + key);
            }
        }
        // List items extend the path with "/[]", the table's notation for list elements.
        if (schema.contains("items")) {
            collect(schema.at("items"), path + "/[]");
        }
    }

    // The first sighting of a path and keyword is inserted as is. A repeat keeps the tighter
    // value: the larger one for a lower bound, the smaller one for an upper bound. For example,
    // minimum 0 from a reference and minimum 1 from a sibling allOf part leave 1.
    void merge(const std::string& path, const std::string& keyword, double bound, bool lower) {
        const auto [it, inserted] = bounds_.emplace(std::make_pair(path, keyword), bound);
        if (!inserted) {
            it->second = lower ? std::max(it->second, bound) : std::min(it->second, bound);
        }
    }

    std::map<std::pair<std::string, std::string>, double> bounds_;
};

std::string describe(const limits::Limit& limit) {
    return limit.path + " " + limit.keyword + " " + json(limit.bound).dump();
}

// Compares position by position, because messageRows must follow the schema's stored order. The
// requestId rule is read from each alternative's required list, and exactly 13 of the 76 messages
// may omit requestId.
TEST(ContractLimitsTest, AlternativesStandInTheirOrderWithTheirRequestIdRule) {
    const json& alternatives = ContractSchema::value().at("oneOf");
    const auto rows = limits::messageRows();
    ASSERT_EQ(alternatives.size(), 76u);
    ASSERT_EQ(rows.size(), 76u);
    std::size_t optionalRequestIds = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json& alternative = alternatives[i];
        EXPECT_EQ(alternative.at("properties").at("messageType").at("const"), rows[i].wireName) << "position " << i;
        const json& required = alternative.at("required");
        const bool requestIdRequired = std::find(required.begin(), required.end(), "requestId") != required.end();
        EXPECT_EQ(requestIdRequired, rows[i].requestIdRequired) << rows[i].wireName;
        optionalRequestIds += !rows[i].requestIdRequired;
    }
    EXPECT_EQ(optionalRequestIds, 13u);
    EXPECT_EQ(CV::definitions().size(), 40u);
}

TEST(ContractLimitsTest, EveryMessageHasAMinimalValidFrame) {
    for (const auto& row : limits::messageRows()) {
        const std::string frame = limits::minimalFrame(row.wireName).dump();
        EXPECT_NO_THROW(CV::validate(frame)) << frame;
        EXPECT_NO_THROW(CV::validateLiteral(frame)) << frame;
    }
}

// Each case is judged by both evaluators. The && means failures is incremented only on a mismatch,
// and only the first 40 mismatches are reported while all of them are still counted.
TEST(ContractLimitsTest, EveryCaseGetsItsVerdictFromBothEvaluations) {
    const json& schema = ContractSchema::value();
    int failures = 0;
    std::size_t valid = 0;
    for (const limits::Case& c : limits::cases()) {
        const bool compiled = CV::conforms(c.frame);
        const bool literal = CV::matches(c.frame, schema);
        valid += c.valid;
        if ((compiled != c.valid || literal != c.valid) && ++failures <= 40) {
            ADD_FAILURE() << c.name << ": expected " << (c.valid ? "valid" : "invalid") << ", compiled says "
                          << compiled << ", literal says " << literal;
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_GT(valid, 0u);
    EXPECT_GT(limits::cases().size() - valid, valid) << "the table probes more failures than passes";
}

// Checks both directions, so the table can neither miss a schema bound nor hold one the schema
// lacks. Because Limit equality includes the bound, a wrong value shows up as both missing and
// invented.
TEST(ContractLimitsTest, EveryLimitOfTheStoredSchemaHasARowAndNoRowInventsOne) {
    const std::set<limits::Limit> stored = SchemaLimits().all();
    std::set<limits::Limit> probed;
    for (const limits::Case& c : limits::cases()) {
        if (c.limit) {
            probed.insert(*c.limit);
        }
    }
    for (const limits::Limit& limit : stored) {
        EXPECT_TRUE(probed.count(limit)) << "no row probes " << describe(limit);
    }
    for (const limits::Limit& limit : probed) {
        EXPECT_TRUE(stored.count(limit)) << "the stored schema has no " << describe(limit);
    }
    // A floor of 300 catches a walk that stops early, which would otherwise leave both sets small
    // yet equal.
    EXPECT_GT(stored.size(), 300u);
}

// Values that belong to a neighbouring alternative or another message's form must not slip
// through where the alternatives share keys.
TEST(ContractLimitsTest, KeysOfOtherAlternativesAreRefused) {
    // Builds the minimal frame of the message and replaces only its payload, so the envelope stays
    // valid and the payload alone decides the verdict.
    const auto payload = [](const char* wireName, json value) {
        json frame = limits::minimalFrame(wireName);
        frame["payload"] = std::move(value);
        return frame;
    };
    const auto withShortcut = [&](json shortcut) {
        return payload("UpdateHotkeyConfig", {{"shortcuts", json::array({std::move(shortcut)})}, {"mode", "toggle"}});
    };
    const auto withFastContext = [&](json fastContext) {
        return payload("TargetCaptured", {{"sessionId", "s"}, {"fastContext", std::move(fastContext)}});
    };
    const auto withField = [&](json field) {
        return payload("CorrectionFieldRead", {{"sessionId", "s"}, {"targetHandle", "t"}, {"field", std::move(field)}});
    };
    // Each pair is a frame and its expected verdict. For example, a "key" shortcut without keyCode
    // is refused, while the same shortcut with keyCode 49 passes. A "protected" field carrying
    // text is refused, and repeated permissions or engines are accepted.
    const std::vector<std::pair<json, bool>> cases = {
        {withShortcut({{"trigger", "modifiers"}, {"action", "record"}, {"modifiers", 8}, {"keyCode", 1}}), false},
        {withShortcut({{"trigger", "key"}, {"action", "record"}, {"modifiers", 0}}), false},
        {withShortcut({{"trigger", "key"}, {"action", "record"}, {"modifiers", 0}, {"keyCode", 49}}), true},
        {withShortcut({{"trigger", "modifiers"}, {"action", "mode"}, {"modifiers", 0}}), false},
        {withFastContext({{"status", "denied"}, {"selectedText", "x"}}), false},
        {withFastContext({{"status", "available"}}), true},
        {withFastContext({{"status", "available"}, {"screenshot", {{"mimeType", "image/png"}, {"data", "iVBO"}}}}),
         true},
        {withField({{"status", "protected"}, {"text", ""}}), false},
        {withField({{"status", "available"}, {"text", ""}}), false},
        {withField({{"status", "protected"}}), true},
        {payload("Permissions", {{"accessibility", "granted"}, {"microphone", "denied"}, {"screenCapture", true}}),
         false},
        {payload("HelperState",
                 {{"secureInput", false}, {"tapEnabled", true}, {"permissions", json::array({"accessibility"})}}),
         false},
        {payload("Ack", {{"command", "Transcribe"}}), false},
        {payload("PasteBlocked", {{"pasteId", "p"}, {"reason", "textMissing"}}), false},
        {payload("DictatedTextVerification", {{"pasteId", "p"}, {"result", "confirmed"}, {"reason", "ownWindow"}}),
         false},
        {payload("ExtractContextNames", {{"sessionId", "s"}, {"texts", json::array()}, {"language", ""}}), true},
        {payload("Transcribe", {{"sessionId", "s"}, {"audioPath", "a.wav"}, {"language", ""}}), false},
        {payload("RequestPermissions", {{"permissions", {"microphone", "microphone", "microphone"}}}), true},
        {payload("hello", {{"platform", "win32"},
                           {"microphone", ""},
                           {"paste", true},
                           {"hotkey", true},
                           {"engines", {"sibilo", "sibilo"}}}),
         true},
    };
    // Both the compiled and the literal evaluation must give the same expected verdict for every
    // frame.
    for (const auto& [frame, valid] : cases) {
        EXPECT_EQ(CV::conforms(frame), valid) << frame.dump();
        EXPECT_EQ(CV::matches(frame, ContractSchema::value()), valid) << frame.dump();
    }
}

}  // namespace
}  // namespace norvel2
