/*
 * Exercises the message types and ContractMessage: the 76 type cases with their numbering, wire
 * names, routes and requestId rule, plus JSON decoding and encoding of the envelope. It also
 * checks the order in which fromData tests a frame (size first, then JSON parsing, then the
 * schema) and which ContractError code each stage raises. Further tests cover the with
 * copy-modifier, the text and file entry points, and jsonData refusing to encode what the schema
 * rejects. The helper envelope builds frames as text, and contractCode reduces a fromData failure
 * to its code.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "Norvel2Contract/ContractError.h"
#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Contract/ContractSchema.h"
#include "TemporaryFolder.h"

namespace norvel2 {
namespace {

using nlohmann::json;

// Splices the frame together as raw text, so the version appears verbatim and "1.0" stays a
// decimal, and requestId is added only when given. Example: envelope("Ping", "{}", "r") gives
// {"protocolVersion":1,"helperInstanceId":"helper-1","messageType":"Ping","payload":{},"requestId":"r"}.
std::string envelope(const std::string& type, const std::string& payload, const char* requestID = nullptr,
                     const std::string& version = "1") {
    std::string text = R"({"protocolVersion":)" + version + R"(,"helperInstanceId":"helper-1","messageType":")" + type +
                       R"(","payload":)" + payload;
    if (requestID) text += std::string(R"(,"requestId":")") + requestID + "\"";
    return text + "}";
}

// Returns 0 when fromData accepts the frame, otherwise the ContractError code, after checking that
// the error's domain is Norvel2Contract. Exceptions of other types propagate to the calling test.
int contractCode(const std::string& frame) {
    try {
        ContractMessage::fromData(frame);
    } catch (const ContractError& error) {
        EXPECT_EQ(error.domain(), "Norvel2Contract");
        return error.code();
    }
    return 0;
}

TEST(MessageTypeTest, NumberingAndWireNames) {
    const auto& wireNames = ValueSetTraits<MessageType>::rawValues;
    ASSERT_EQ(wireNames.size(), 76u);
    EXPECT_EQ(static_cast<int>(MessageType::ack), 0);
    EXPECT_EQ(static_cast<int>(MessageType::heartbeat), 36);
    EXPECT_EQ(static_cast<int>(MessageType::hello), 37);
    EXPECT_EQ(static_cast<int>(MessageType::helperState), 38);
    EXPECT_EQ(static_cast<int>(MessageType::updateHotkeyConfig), 75);

    // Case names (the wire name with a lower-case first letter) stand in ascending order.
    std::string previous;
    // Lower-casing only the first letter lets "hello" sort among the capitalised names. Each name
    // must be strictly greater than the one before, which proves the order is ascending with no
    // duplicates. Every name must also resolve back to a type.
    for (const auto wireName : wireNames) {
        std::string caseName(wireName);
        caseName[0] = static_cast<char>(std::tolower(caseName[0]));
        EXPECT_LT(previous, caseName);
        previous = caseName;
        if (wireName != "hello") {
            EXPECT_TRUE(std::isupper(static_cast<unsigned char>(wireName[0]))) << wireName;
        }
        EXPECT_EQ(fromRawValue<MessageType>(wireName).has_value(), true) << wireName;
    }
    EXPECT_EQ(rawValue(MessageType::browserURLCaptured), "BrowserURLCaptured");
    EXPECT_EQ(fromRawValue<MessageType>("hello"), MessageType::hello);
    // Lookup is exact and case-sensitive, so neither "Hello" nor "ack" resolves to a type.
    EXPECT_FALSE(fromRawValue<MessageType>("Hello"));
    EXPECT_FALSE(fromRawValue<MessageType>("ack"));
}

// Sums each route flag over every type, so one type can count in several directions; ping counts
// in all four. unserved counts types whose route equals a value-initialised MessageRoute.
TEST(MessageTypeTest, RoutesAndRequestIDs) {
    int toInference = 0, toSystem = 0, fromInference = 0, fromSystem = 0, unserved = 0, optionalIDs = 0;
    for (std::size_t index = 0; index < messageTypeCount; ++index) {
        const auto type = static_cast<MessageType>(index);
        const MessageRoute r = route(type);
        toInference += r.mainToInference;
        toSystem += r.mainToSystem;
        fromInference += r.inferenceToMain;
        fromSystem += r.systemToMain;
        unserved += (r == MessageRoute{});
        optionalIDs += !requiresRequestID(type);
    }
    EXPECT_EQ(toInference, 8 + 5);
    EXPECT_EQ(toSystem, 28 + 5);
    EXPECT_EQ(fromInference, 7 + 4);
    EXPECT_EQ(fromSystem, 7 + 22);
    EXPECT_EQ(unserved, 3);
    EXPECT_EQ(optionalIDs, 13);
    EXPECT_EQ(
        route(MessageType::ping),
        (MessageRoute{.mainToInference = true, .mainToSystem = true, .inferenceToMain = true, .systemToMain = true}));
    EXPECT_FALSE(requiresRequestID(MessageType::heartbeat));
    EXPECT_TRUE(requiresRequestID(MessageType::transcribe));
}

// Every alternative's messageType constant must resolve to a type. requiresRequestID must be true
// exactly when requestId appears in that alternative's required list.
TEST(MessageTypeTest, RequestIDRuleMatchesStoredSchema) {
    for (const auto& alternative : ContractSchema::value().at("oneOf")) {
        const auto wireName = alternative.at("properties").at("messageType").at("const").get<std::string>();
        const auto type = fromRawValue<MessageType>(wireName);
        ASSERT_TRUE(type) << wireName;
        const auto& required = alternative.at("required");
        const bool requiresID = std::find(required.begin(), required.end(), "requestId") != required.end();
        EXPECT_EQ(requiresRequestID(*type), requiresID) << wireName;
    }
}

// The comparison with toJSON is between JSON values, which nlohmann compares by value, so key
// order and 1 versus 1.0 do not affect it.
TEST(ContractMessageTest, DecodesAndEncodesTheEnvelope) {
    const json value = json::parse(envelope("Transcribe", R"({"sessionId":"s","audioPath":"/a.wav"})", "r-1", "1.0"));
    const ContractMessage message = ContractMessage::fromJSON(value);
    EXPECT_EQ(message.helperInstanceID, "helper-1");
    EXPECT_EQ(message.messageType, MessageType::transcribe);
    EXPECT_EQ(message.protocolVersion, 1.0);
    EXPECT_EQ(message.requestID, "r-1");
    EXPECT_EQ(message.payload, (Schema{.sessionID = "s", .audioPath = "/a.wav"}));
    EXPECT_EQ(message.toJSON(),
              json::parse(envelope("Transcribe", R"({"sessionId":"s","audioPath":"/a.wav"})", "r-1")));

    // Without a request id there is no key at all, never a null.
    const ContractMessage event{
        .helperInstanceID = "h", .messageType = MessageType::heartbeat, .payload = {.timestamp = "5"}};
    // The expected text fixes the output key order, with protocolVersion last and no requestId
    // key. Decoding that text must give back an equal message.
    EXPECT_EQ(event.jsonData(),
              R"({"helperInstanceId":"h","messageType":"Heartbeat","payload":{"timestamp":"5"},"protocolVersion":1})");
    EXPECT_EQ(ContractMessage::fromData(event.jsonData()), event);
}

TEST(ContractMessageTest, EnvelopeDecodingFailures) {
    const json good = json::parse(envelope("Ping", R"({"sequence":1})"));
    auto without = [&](const char* key) {
        json copy = good;
        copy.erase(key);
        return copy;
    };
    auto with = [&](const char* key, json value) {
        json copy = good;
        copy[key] = std::move(value);
        return copy;
    };
    // fromJSON reads a null requestId as absent. fromData refuses the same frame at the schema
    // stage, as the null requestId case in SchemaDecidesBeforeDecoding shows.
    EXPECT_EQ(ContractMessage::fromJSON(with("requestId", nullptr)).requestID, std::nullopt);
    for (const json& bad : {without("protocolVersion"), without("helperInstanceId"), without("messageType"),
                            without("payload"), with("messageType", "Hello"), with("messageType", "ping"),
                            with("protocolVersion", true), with("protocolVersion", "1"), with("payload", nullptr),
                            with("payload", json::array()), with("requestId", 7), json::array(), json(1)}) {
        EXPECT_THROW(ContractMessage::fromJSON(bad), DecodingError) << bad.dump();
    }
}

// Code 2 marks an oversized frame and is raised before parsing, so 1,048,577 braces never reach
// the parser. Truncated or empty text fails inside the JSON parser with json::parse_error rather
// than a ContractError.
TEST(ContractMessageTest, FromDataChecksSizeJsonAndSchemaInOrder) {
    // Too large is refused before parsing, even when the bytes are not JSON.
    EXPECT_EQ(contractCode(std::string(1048577, '{')), 2);
    EXPECT_THROW(ContractMessage::fromData("{\"protocolVersion\":"), json::parse_error);
    EXPECT_THROW(ContractMessage::fromData(""), json::parse_error);

    // Exactly 1,048,576 bytes pass (white space padding counts).
    std::string frame = envelope("Heartbeat", R"({"timestamp":"0"})");
    // Pads the frame with spaces to exactly 1,048,576 bytes to show the size limit is inclusive.
    frame += std::string(1048576 - frame.size(), ' ');
    ASSERT_EQ(frame.size(), 1048576u);
    EXPECT_EQ(ContractMessage::fromData(frame).payload.timestamp, "0");
}

// Every listed frame fails with code 1, the schema stage, including a frame that fromJSON alone
// would decode such as one with a null requestId. Lower-case "hello" passes, and a version written
// as 1.0 is accepted.
TEST(ContractMessageTest, SchemaDecidesBeforeDecoding) {
    EXPECT_EQ(ContractMessage::fromData(
                  envelope("hello", R"({"platform":"darwin","microphone":"x","paste":true,"hotkey":false})"))
                  .messageType,
              MessageType::hello);
    EXPECT_EQ(ContractMessage::fromData(envelope("Ping", R"({"sequence":3})", nullptr, "1.0")).protocolVersion, 1.0);
    struct Case {
        std::string frame;
        const char* why;
    };
    const Case cases[] = {
        {envelope("Hello", R"({"platform":"darwin","microphone":"x","paste":true,"hotkey":false})"),
         "capitalised hello"},
        {envelope("Transcribe", R"({"sessionId":"s","audioPath":"/a"})"), "required requestId missing"},
        {envelope("Ping", R"({"sequence":3,"ready":true})"), "extra payload key"},
        {envelope("Ping", R"({"sequence":3})", nullptr, "2"), "protocol version 2"},
        {R"({"protocolVersion":1,"helperInstanceId":"h","messageType":"Ping","payload":{"sequence":1},"requestId":null})",
         "null requestId"},
        {R"({"protocolVersion":1,"helperInstanceId":"h","messageType":"Ping","payload":{"sequence":1},"extra":1})",
         "extra envelope key"},
        {envelope("PasteBlocked", R"({"pasteId":"p","reason":"textMissing"})"), "reason outside the message's subset"},
        {"3", "top-level scalar"},
    };
    for (const auto& c : cases) EXPECT_EQ(contractCode(c.frame), 1) << c.why;
}

TEST(ContractMessageTest, WithReplacesGivenFieldsOnly) {
    const ContractMessage original{
        .helperInstanceID = "h", .messageType = MessageType::ping, .payload = {.sequence = 1}, .requestID = "r"};
    // with replaces only the fields it is given. The helper id and requestId are therefore kept
    // from the original.
    const auto changed = original.with({.messageType = MessageType::isReady, .payload = Schema{.ready = true}});
    EXPECT_EQ(changed.helperInstanceID, "h");
    EXPECT_EQ(changed.messageType, MessageType::isReady);
    EXPECT_EQ(changed.payload, Schema{.ready = true});
    EXPECT_EQ(changed.requestID, "r");
    // An engaged but empty optional clears requestID, while leaving the field out keeps "r", and
    // an empty with returns an equal copy.
    EXPECT_EQ(original.with({.requestID = std::optional<std::string>{}}).requestID, std::nullopt);
    EXPECT_EQ(original.with({}), original);
}

TEST(ContractMessageTest, TextAndFileEntryPoints) {
    const std::string frame = envelope("Ping", R"({"sequence":1,"note":"Grüße"})");
    EXPECT_EQ(ContractMessage::fromString(frame).payload.note, "Grüße");
    // fromString checks the text against its encoding before decoding. Non-ASCII characters under
    // ascii and a byte 0xC3 with nothing following it under utf8 both fail with domain
    // JSONDecoding and code 0.
    for (const auto& [text, encoding] :
         {std::pair{frame, TextEncoding::ascii}, std::pair{std::string("{\"a\":\"\xC3\"}"), TextEncoding::utf8}}) {
        try {
            ContractMessage::fromString(text, encoding);
            ADD_FAILURE() << "accepted text that is not valid in its encoding";
        } catch (const ContractError& error) {
            EXPECT_EQ(error.domain(), "JSONDecoding");
            EXPECT_EQ(error.code(), 0);
        }
    }

    const ContractMessage message = ContractMessage::fromString(frame);
    // jsonString with its default encoding equals jsonData. Under ascii it yields nullopt because
    // the note holds non-ASCII characters.
    EXPECT_EQ(message.jsonString(), message.jsonData());
    EXPECT_EQ(message.jsonString(TextEncoding::ascii), std::nullopt);

    const test::TemporaryFolder folder("contract-message");
    const auto path = folder / "message.json";
    std::ofstream(path) << frame;
    EXPECT_EQ(ContractMessage::fromFile(path), message);
    std::filesystem::remove(path);
    // Once the file is gone, fromFile raises std::system_error rather than a ContractError.
    EXPECT_THROW(ContractMessage::fromFile(path), std::system_error);
}

TEST(ContractMessageTest, JsonDataRefusesWhatTheSchemaRefuses) {
    const ContractMessage ack{
        .helperInstanceID = "h", .messageType = MessageType::ack, .payload = {.command = contract::Command::shutdown}};
    // jsonData checks the schema before encoding. An Ack without a requestId fails with code 1,
    // the same code as a schema refusal on decode, and it encodes once with adds a requestId.
    try {
        (void)ack.jsonData();
        ADD_FAILURE() << "Ack without request id encoded";
    } catch (const ContractError& error) {
        EXPECT_EQ(error.code(), 1);
    }
    EXPECT_NO_THROW((void)ack.with({.requestID = "r"}).jsonData());
}

}  // namespace
}  // namespace norvel2
