/*
 * Tests the Schema payload record and its helpers: decoding from JSON, encoding back, string value
 * sets and two-form unions. Schema holds a field for each payload key; fromJSON and fromData fill
 * the fields that are present, toJSON and jsonData write only the set ones, and DecodingError and
 * EncodingError report failures with the path of the bad value. Further tests rebuild the record's
 * key order and some value sets from the stored contract schema, so a schema change the record
 * does not follow fails here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "Norvel2Contract/ContractSchema.h"
#include "Norvel2Contract/Schema.h"

namespace norvel2 {
namespace {

using nlohmann::json;

// A malformed text throws from json::parse before the decoder sees it.
Schema decode(const char* text) { return Schema::fromJSON(json::parse(text)); }

// The message that a failed decode carries, or "" when it succeeds.
std::string decodeFailure(const json& payload) {
    try {
        Schema::fromJSON(payload);
    } catch (const DecodingError& error) {
        return error.what();
    }
    return "";
}

TEST(PayloadRecordTest, EmptyPayloadDecodesToEmptyRecordAndBack) {
    // An empty object must give a default record, and that record must write back as "{}".
    const Schema record = decode("{}");
    EXPECT_EQ(record, Schema{});
    EXPECT_EQ(record.toJSON(), json::object());
    EXPECT_EQ(record.jsonData(), "{}");
}

TEST(PayloadRecordTest, SetFieldsRoundTripWithExactlyTheirKeys) {
    const Schema record = decode(R"({"pasteId":"p-1","reason":"ownWindow"})");
    EXPECT_EQ(record.pasteID, "p-1");
    EXPECT_EQ(record.reason, contract::Reason::ownWindow);
    // Fields not named in the initialiser stay empty, so this compares equal only if decoding set
    // no other field.
    EXPECT_EQ(record, (Schema{.pasteID = "p-1", .reason = contract::Reason::ownWindow}));
    EXPECT_EQ(record.toJSON(), json::parse(R"({"pasteId":"p-1","reason":"ownWindow"})"));
}

TEST(PayloadRecordTest, EveryFieldRoundTripsUnchanged) {
    // One value for each of the 94 keys, nested records and both union forms included.
    const json payload = json::parse(R"({
        "engines": ["whisperCpp", "sibilo", "parakeet", "sibilo"], "hotkey": true, "microphone": "any text",
        "paste": false, "platform": "win32", "screenCapture": "notDetermined", "vad": true, "ready": false,
        "note": "n", "sequence": 9007199254740991, "code": "", "message": "Lokale Erkennung fehlgeschlagen.",
        "retryable": true, "isRepeat": false, "keyCode": 255, "kind": "flags", "modifiers": 63, "seq": 0,
        "swallowed": true, "timestamp": "1234567890123456789", "gap": 3,
        "keyState": {"cancelCount": 1, "cancelTimestamp": "0", "hotkeyDown": true, "hotkeyTimestamp": "5",
                     "pressedKeys": [1, 2, 255]},
        "permissions": {"accessibility": "granted", "microphone": "denied", "screenCapture": "unavailable"},
        "secureInput": true, "secureInputHolder": "Holder", "tapEnabled": false, "disconnected": true,
        "heldBy": ["A", "B"], "silent": false, "elapsedMs": 12.25, "pasteId": "p", "stage": "typing",
        "success": true, "reason": "textMissing", "result": "mismatch", "keys": [], "peerNs": "1", "t0": "2",
        "mode": "toggle",
        "shortcuts": [{"trigger": "key", "action": "record", "keyCode": 49, "modifiers": 0},
                      {"trigger": "modifiers", "action": "cancel", "modifiers": 9}],
        "dictationActive": true, "ownWindowFocused": false, "suspended": true,
        "contextCapture": {"enabled": true, "selectedText": false, "cursorPosition": true, "screenOCR": true,
                           "url": false},
        "observeCorrections": true, "sessionId": "s", "app": {"name": "Editor", "bundleId": "com.example.editor"},
        "fastContext": {"status": "available", "selectedText": "sel", "browserURL": "https://example.com",
                        "screenshot": {"mimeType": "image/jpeg", "data": "AAAA"}},
        "targetHandle": "t", "field": {"status": "available", "text": "x", "keyboardIdleMs": 1500.5},
        "browserId": "company.thebrowser.Browser", "value": true,
        "browsers": [{"browserId": "com.apple.Safari", "name": "Safari", "status": "browserSettingMissing",
                      "configuration": "manual"}],
        "browserConsent": ["chrome.exe", "org.chromium.Chromium"], "language": "", "texts": ["a", "b"],
        "available": false, "names": ["Ada"], "restoreDelay": 0.5, "routing": "recordingTarget",
        "text": "Grüße 🎤", "useAppleScript": false, "mainNs": "9", "systemHotkeys": [{"keyCode": 0, "modifiers": 15}],
        "keyNames": [{"keyCode": 36, "name": "Return"}], "deviceId": "d", "muted": true, "volume": 100,
        "accessibility": "granted", "deviceLabel": "Mic", "agc": true, "pushToTalkKeyNs": "10", "cutAtNs": "11",
        "peak": 0.75, "rms": 0.125, "samples": "AAA=", "captureFailure": "DEVICE_DISCONNECTED",
        "windowHandle": "12", "engine": "parakeet", "hotwords": false, "modelId": "m", "path": "/models/m",
        "vocabularyModelPath": "/models/v", "progress": 0.5, "state": "unloaded", "vocabulary": ["Norvel"],
        "audioPath": "/a/audio.wav", "vadEnabled": true, "confidence": 1, "durations": {"audioMs": 0, "inferenceMs": 3.5},
        "warnings": ["w"], "systemPrompt": "p", "managedBytes": 4096, "command": "CaptureKeepAlive"
    })");
    // The payload must hold one key for each field, so adding a field without a value here fails
    // at once.
    ASSERT_EQ(payload.size(), Schema::fieldCount);
    const Schema record = Schema::fromJSON(payload);
    EXPECT_EQ(record.toJSON(), payload);
    // Also round-trips through the text form, not only through the JSON value.
    EXPECT_EQ(Schema::fromData(record.jsonData()), record);

    // The keys are exactly the record's keys: none left over, none missing.
    std::set<std::string> keys;
    for (const auto& key : Schema::jsonKeys()) keys.emplace(key);
    // A count equal to fieldCount shows that jsonKeys lists no key twice.
    EXPECT_EQ(keys.size(), Schema::fieldCount);
    for (const auto& [key, value] : payload.items()) EXPECT_TRUE(keys.contains(key)) << key;
}

// Rebuilds the declared order: for each oneOf alternative in turn, the payload keys not yet seen
// are sorted ignoring case and appended, and jsonKeys must equal the result.
TEST(PayloadRecordTest, DeclaredOrderFollowsFirstAppearanceInStoredSchema) {
    // Key order matters here: read the stored text with its order kept.
    const nlohmann::ordered_json schema = nlohmann::ordered_json::parse(ContractSchema::text());
    const nlohmann::ordered_json& definitions = schema.at("definitions");
    auto resolve = [&](const nlohmann::ordered_json& node) -> const nlohmann::ordered_json& {
        // The definition name is the text of the reference after its first 14 characters.
        if (node.contains("$ref")) return definitions.at(node.at("$ref").get<std::string>().substr(14));
        return node;
    };
    std::vector<std::string> expected;
    for (const auto& alternative : schema.at("oneOf")) {
        const nlohmann::ordered_json& payload = resolve(alternative.at("properties").at("payload"));
        // Alternatives of a shared payload (oneOf inside a definition) are not used here: every
        // payload is a plain object or a reference to one.
        std::vector<std::string> added;
        // A payload with no properties adds no keys.
        const nlohmann::ordered_json properties = payload.value("properties", nlohmann::ordered_json::object());
        for (const auto& [key, _] : properties.items()) {
            if (std::find(expected.begin(), expected.end(), key) == expected.end()) added.push_back(key);
        }
        // Only the keys new in this alternative are sorted; keys already placed by earlier
        // alternatives keep their place.
        std::sort(added.begin(), added.end(), [](const std::string& a, const std::string& b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                // Comparing lower-cased characters puts "b" after "A", whereas a plain character
                // comparison would put every upper-case letter first.
                return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
            });
        });
        expected.insert(expected.end(), added.begin(), added.end());
    }
    const auto& keys = Schema::jsonKeys();
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), expected);
}

TEST(PayloadRecordTest, AbsentOrNullLeavesFieldEmptyAndNullIsNeverWritten) {
    // A null value and an absent key both leave a field empty, and an unknown key is ignored.
    const Schema record = decode(R"({"note":null,"sequence":4,"ready":true,"unknownKey":[1]})");
    EXPECT_FALSE(record.note);
    EXPECT_EQ(record.sequence, 4);
    EXPECT_EQ(record.ready, true);  // decoded even beside "sequence"; the schema check forbids that pairing
    // The null note and the unknown key are not written back.
    EXPECT_EQ(record.toJSON(), json::parse(R"({"sequence":4,"ready":true})"));
}

TEST(PayloadRecordTest, WrongTypesFailTheWholeDecodeAtTheirPath) {
    struct Case {
        const char* payload;
        const char* failure;  // expected prefix of the error text
    };
    // Each failure starts with the dotted path to the bad value, with an index for array elements,
    // such as "shortcuts[0].trigger".
    const Case cases[] = {
        {R"({"hotkey":1})", "hotkey: Expected boolean"},
        {R"({"ready":"true"})", "ready: Expected boolean"},
        {R"({"sequence":1.5})", "sequence: Parsed JSON number <1.5> does not fit"},
        {R"({"sequence":"1"})", "sequence: Expected integer"},
        {R"({"sequence":true})", "sequence: Expected integer"},
        {R"({"managedBytes":18446744073709551615})", "managedBytes: Parsed JSON number"},
        {R"({"note":5})", "note: Expected string"},
        {R"({"elapsedMs":"1"})", "elapsedMs: Expected number"},
        {R"({"engines":"whisperCpp"})", "engines: Expected array"},
        {R"({"engines":["whisperCpp","WhisperCpp"]})", "engines[1]: Cannot initialize InferenceEngine"},
        {R"({"kind":"Down"})", "kind: Cannot initialize Kind"},
        {R"({"shortcuts":[{"action":"record","modifiers":1,"trigger":"bogus"}]})",
         "shortcuts[0].trigger: Cannot initialize Trigger"},
        {R"({"shortcuts":[{"action":"record","trigger":"key","keyCode":1}]})", "shortcuts[0].modifiers: No value"},
        {R"({"app":{"name":null}})", "app.name: Expected a value but found null"},
        {R"({"fastContext":{"status":"available","screenshot":{"data":"AAAA"}}})",
         "fastContext.screenshot.mimeType: No value"},
        {R"({"durations":[]})", "durations: Expected object"},
        {R"({"keyState":{"cancelCount":0,"cancelTimestamp":"0","hotkeyDown":false,"hotkeyTimestamp":"0",
             "pressedKeys":[1,"2"]}})",
         "keyState.pressedKeys[1]: Expected integer"},
    };
    for (const auto& c : cases) {
        const std::string failure = decodeFailure(json::parse(c.payload));
        // rfind with position 0 is a starts-with test, so extra detail after the expected prefix
        // is allowed.
        EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << c.payload << " failed with: " << failure;
    }
    // A payload that is not an object must fail as well.
    EXPECT_NE(decodeFailure(json::array()), "");
    EXPECT_NE(decodeFailure(json("text")), "");
}

TEST(PayloadRecordTest, IntegersAcceptWholeNumbersOnly) {
    // A number with a zero fraction or an exponent still decodes when its value is whole, so 1.0
    // gives 1 and 1e2 gives 100.
    EXPECT_EQ(decode(R"({"keyCode":1.0})").keyCode, 1);
    EXPECT_EQ(decode(R"({"keyCode":1e2})").keyCode, 100);
    EXPECT_EQ(decode(R"({"gap":-3})").gap, -3);
    // The largest signed 64-bit value is accepted exactly.
    EXPECT_EQ(decode(R"({"managedBytes":9223372036854775807})").managedBytes, std::numeric_limits<std::int64_t>::max());
}

TEST(PayloadRecordTest, NumbersAreWrittenFromTheTypedValue) {
    // Whole numbers lose the fraction, others keep full precision.
    const Schema record{.elapsedMS = 12.0, .volume = 1e300, .peak = 0.1};
    // The keys come out in alphabetical order here, and 12.0 is written as 12 while 0.1 keeps its
    // shortest exact form.
    EXPECT_EQ(record.jsonData(), R"({"elapsedMs":12,"peak":0.1,"volume":1e+300})");
    EXPECT_EQ(Schema::fromData(record.jsonData()), record);

    // Infinity and NaN have no JSON form, so encoding either throws.
    for (const double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_THROW((Schema{.rms = bad}.toJSON()), EncodingError);
    }
    // An infinite double placed directly in a JSON value is refused on decoding as well.
    EXPECT_NE(decodeFailure(json{{"rms", std::numeric_limits<double>::infinity()}}), "");
}

TEST(PayloadRecordTest, UnionsDecodeTheirBareAlternatives) {
    // A bare boolean picks the union's boolean form.
    EXPECT_EQ(decode(R"({"screenCapture":true})").screenCapture, ScreenCapture::bool_(true));
    EXPECT_EQ(decode(R"({"screenCapture":false})").screenCapture, ScreenCapture::bool_(false));
    EXPECT_EQ(decode(R"({"screenCapture":"denied"})").screenCapture,
              ScreenCapture::enumeration(PermissionState::denied));
    for (const char* text : {R"({"screenCapture":false})", R"({"screenCapture":"denied"})"}) {
        // Each form must write back exactly as it was read.
        EXPECT_EQ(decode(text).toJSON(), json::parse(text));
    }

    const Schema list = decode(R"({"permissions":["accessibility","screenCapture"]})");
    ASSERT_TRUE(list.permissions && list.permissions->asEnumArray());
    EXPECT_EQ(*list.permissions->asEnumArray(),
              (std::vector{PermissionKind::accessibility, PermissionKind::screenCapture}));
    EXPECT_EQ(list.toJSON(), json::parse(R"({"permissions":["accessibility","screenCapture"]})"));
    // An empty array still picks the enum-array form.
    EXPECT_EQ(decode(R"({"permissions":[]})").permissions, PermissionsUnion::enumArray({}));

    const char* states =
        R"({"permissions":{"accessibility":"granted","microphone":"denied","screenCapture":"notDetermined"}})";
    const Schema object = decode(states);
    ASSERT_TRUE(object.permissions && object.permissions->asPermissionsClass());
    EXPECT_EQ(object.permissions->asPermissionsClass()->screenCapture, PermissionState::notDetermined);
    EXPECT_EQ(object.toJSON(), json::parse(states));

    // Neither alternative fits: the union's own text, not the element's error.
    for (const char* text : {R"({"screenCapture":1})", R"({"screenCapture":"Granted"})", R"({"screenCapture":{}})"}) {
        EXPECT_EQ(decodeFailure(json::parse(text)), "screenCapture: Wrong type for ScreenCapture") << text;
    }
    for (const char* text :
         {R"({"permissions":["microphone","camera"]})", R"({"permissions":{}})", R"({"permissions":"microphone"})"}) {
        EXPECT_EQ(decodeFailure(json::parse(text)), "permissions: Wrong type for PermissionsUnion") << text;
    }
}

// Optional keys that are absent stay absent when a nested record is written back.
TEST(PayloadRecordTest, NestedRecordsLeaveOptionalKeysOut) {
    const json denied = json::parse(R"({"status":"denied"})");
    const auto context = decodeJSON<FastContext>(denied);
    EXPECT_EQ(context, FastContext{.status = FastContextStatus::denied});
    EXPECT_EQ(encodeJSON(context), denied);

    const json modifiersOnly = json::parse(R"({"trigger":"modifiers","action":"mode","modifiers":12})");
    const auto shortcut = decodeJSON<HotkeyShortcut>(modifiersOnly);
    EXPECT_FALSE(shortcut.keyCode);
    // Encoding writes no keyCode key because the decoded shortcut left it empty.
    EXPECT_EQ(encodeJSON(shortcut), modifiersOnly);

    // An extra key is dropped; an optional null reads as empty and stays out.
    const auto field = decodeJSON<Field>(json::parse(R"({"status":"protected","text":null,"extra":1})"));
    EXPECT_EQ(field, Field{.status = contract::FieldStatus::protected_});
    EXPECT_EQ(encodeJSON(field), json::parse(R"({"status":"protected"})"));
}

// For each raw value: its index must equal the member's underlying value, it must round-trip
// through JSON, and the same text with its first letter's case flipped must be rejected.
template <class E>
void expectValueSetRoundTrips(std::size_t expectedCount) {
    const auto& raws = ValueSetTraits<E>::rawValues;
    EXPECT_EQ(raws.size(), expectedCount) << ValueSetTraits<E>::name;
    for (std::size_t index = 0; index < raws.size(); ++index) {
        const auto member = fromRawValue<E>(raws[index]);
        ASSERT_TRUE(member) << raws[index];
        EXPECT_EQ(static_cast<std::size_t>(*member), index);
        // Decoding and then encoding must give back the raw string unchanged.
        EXPECT_EQ(encodeJSON(decodeJSON<E>(json(raws[index]))), json(raws[index]));
        std::string changedCase(raws[index]);
        changedCase[0] = std::isupper(static_cast<unsigned char>(changedCase[0]))
                             ? static_cast<char>(std::tolower(changedCase[0]))
                             : static_cast<char>(std::toupper(changedCase[0]));
        // Skipped when the first character has no case, such as a digit, since flipping changes
        // nothing.
        if (changedCase != raws[index]) {
            EXPECT_FALSE(fromRawValue<E>(changedCase)) << changedCase;
        }
    }
    // The empty string is no member of any set.
    EXPECT_FALSE(fromRawValue<E>(""));
    // A number is not a valid raw value, so decoding one throws.
    EXPECT_THROW(decodeJSON<E>(json(1)), DecodingError);
    // raws.size() is one past the last member, so encoding it must throw.
    EXPECT_THROW(encodeJSON(static_cast<E>(raws.size())), EncodingError);
}

TEST(PayloadRecordTest, ValueSetsAreClosedAndCaseSensitive) {
    // The expected counts pin each set's size, so adding or removing a member fails here.
    expectValueSetRoundTrips<PermissionState>(4);
    expectValueSetRoundTrips<contract::Configuration>(3);
    expectValueSetRoundTrips<contract::BrowserStatus>(5);
    expectValueSetRoundTrips<contract::CaptureFailure>(3);
    expectValueSetRoundTrips<contract::InferenceEngine>(3);
    expectValueSetRoundTrips<contract::MIMEType>(2);
    expectValueSetRoundTrips<FastContextStatus>(5);
    expectValueSetRoundTrips<contract::FieldStatus>(4);
    expectValueSetRoundTrips<contract::Kind>(3);
    expectValueSetRoundTrips<contract::Mode>(2);
    expectValueSetRoundTrips<PermissionKind>(3);
    expectValueSetRoundTrips<contract::Platform>(2);
    expectValueSetRoundTrips<contract::Result>(3);
    expectValueSetRoundTrips<contract::Routing>(2);
    expectValueSetRoundTrips<ShortcutAction>(5);
    expectValueSetRoundTrips<contract::Trigger>(2);
    expectValueSetRoundTrips<contract::Stage>(3);
    expectValueSetRoundTrips<contract::State>(3);
    expectValueSetRoundTrips<BrowserID>(12);
    expectValueSetRoundTrips<contract::Reason>(12);
    expectValueSetRoundTrips<contract::Command>(18);

    // Raw values need not match member names: a trailing underscore, dots, slashes and upper-case
    // words all map to their own text.
    EXPECT_EQ(rawValue(FastContextStatus::protected_), "protected");
    EXPECT_EQ(rawValue(contract::MIMEType::imageJPEG), "image/jpeg");
    EXPECT_EQ(rawValue(BrowserID::comGoogleChromeCanary), "com.google.Chrome.canary");
    EXPECT_EQ(rawValue(contract::CaptureFailure::mainUnavailable), "MAIN_UNAVAILABLE");
    EXPECT_EQ(rawValue(contract::Command::activateWindow), "ActivateWindow");
}

TEST(PayloadRecordTest, ValueSetsMatchTheStoredSchemaEnums) {
    const json& schema = ContractSchema::value();
    // Both sides are sorted, so only membership is compared, not order.
    auto sorted = [](const json& list) {
        std::vector<std::string> values = list.get<std::vector<std::string>>();
        std::sort(values.begin(), values.end());
        return values;
    };
    auto raws = [](const auto& values) {
        std::vector<std::string> result(values.begin(), values.end());
        std::sort(result.begin(), result.end());
        return result;
    };
    const json& definitions = schema.at("definitions");
    // The definitions are looked up by fixed name, and at() throws and fails the test if one is
    // missing.
    EXPECT_EQ(sorted(definitions.at("__schema7").at("enum")), raws(ValueSetTraits<PermissionState>::rawValues));
    EXPECT_EQ(sorted(definitions.at("__schema10").at("enum")), raws(ValueSetTraits<ShortcutAction>::rawValues));
    EXPECT_EQ(sorted(definitions.at("__schema24").at("enum")), raws(ValueSetTraits<BrowserID>::rawValues));
    EXPECT_EQ(sorted(definitions.at("__schema33").at("enum")), raws(ValueSetTraits<PermissionKind>::rawValues));
    EXPECT_EQ(sorted(definitions.at("InferenceEngine").at("enum")),
              raws(ValueSetTraits<contract::InferenceEngine>::rawValues));
}

}  // namespace
}  // namespace norvel2
