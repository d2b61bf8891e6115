#pragma once

// The envelope of every helper-protocol message, in either direction.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Norvel2Contract/MessageType.h"
#include "Norvel2Contract/Schema.h"

namespace norvel2 {

// Text encodings for the text-based entry and exit points.
enum class TextEncoding { utf8, ascii };

struct ContractMessage {
    std::string helperInstanceID{};
    MessageType messageType = MessageType::ack;
    Schema payload{};
    double protocolVersion = 1;
    std::optional<std::string> requestID{};

    // The only validating way in: size check, one parse, the schema check on the parsed
    // value, then decoding of that same value. Throws ContractError (code 2 too large,
    // code 1 no alternative), the parser's nlohmann::json::parse_error, or DecodingError.
    static ContractMessage fromData(std::string_view data);
    // Validating, from an already parsed frame value (the caller has checked its size).
    static ContractMessage fromValidatedValue(const nlohmann::json& value);
    // From a text in the given encoding; a text that is not valid in it throws
    // ContractError domain "JSONDecoding" code 0. Continues as fromData.
    static ContractMessage fromString(std::string_view text, TextEncoding encoding = TextEncoding::utf8);
    // Reads the whole file (errors propagate as std::system_error), then fromData.
    static ContractMessage fromFile(const std::filesystem::path& path);

    // Decoding only, no schema check: the four envelope keys are required, "requestId" is
    // optional (absent or null gives none), an unknown wire name fails.
    static ContractMessage fromJSON(const nlohmann::json& value);

    // The envelope object; "requestId" only when set, never null.
    nlohmann::json toJSON() const;
    // Encodes, then checks the result against the schema; throws the check's error.
    std::string jsonData() const;
    // jsonData() as text in the given encoding, or nothing when its bytes are not valid in it.
    std::optional<std::string> jsonString(TextEncoding encoding = TextEncoding::utf8) const;

    // Replacements for with(); an unset member keeps the current field. For the request id,
    // an explicit empty optional clears it.
    struct Changes {
        std::optional<std::string> helperInstanceID{};
        std::optional<MessageType> messageType{};
        std::optional<Schema> payload{};
        std::optional<double> protocolVersion{};
        std::optional<std::optional<std::string>> requestID{};
    };
    ContractMessage with(Changes changes) const;

    template <class Self, class Visitor>
    static void visitFields(Self& self, Visitor&& visit) {
        visit("helperInstanceId", self.helperInstanceID);
        visit("messageType", self.messageType);
        visit("payload", self.payload);
        visit("protocolVersion", self.protocolVersion);
        visit("requestId", self.requestID);
    }

    bool operator==(const ContractMessage&) const = default;
};

}  // namespace norvel2
