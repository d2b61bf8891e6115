/*
 * Implements the envelope's ways in and out. Every way in funnels into fromData, which checks the
 * size, parses once, and hands the value to fromValidatedValue for the schema check and then
 * decoding. The way out encodes first and then checks the encoded bytes against the same schema.
 */
#include "Norvel2Contract/ContractMessage.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "Norvel2Contract/ContractError.h"
#include "Norvel2Contract/ContractValidation.h"
#include "Norvel2Contract/JSONCoding.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"

namespace norvel2 {

namespace {

// Empty text passes both checks; ASCII here means every byte has its high bit clear.
bool isValidText(std::string_view bytes, TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::utf8:
            return isWellFormedUTF8(bytes);
        case TextEncoding::ascii:
            return std::all_of(bytes.begin(), bytes.end(), [](char byte) { return (byte & 0x80) == 0; });
    }
    // Reached only for a value outside the enum's two members.
    return false;
}

}  // namespace

ContractMessage ContractMessage::fromData(std::string_view data) {
    ContractValidation::checkFrameSize(data.size());
    // Parsed once; the schema check and the decoding both work on this value.
    return fromValidatedValue(parseJSONText(data));
}

ContractMessage ContractMessage::fromValidatedValue(const nlohmann::json& value) {
    ContractValidation::validateValue(value);
    return fromJSON(value);
}

ContractMessage ContractMessage::fromString(std::string_view text, TextEncoding encoding) {
    if (!isValidText(text, encoding)) throw ContractError("JSONDecoding", 0);
    return fromData(text);
}

ContractMessage ContractMessage::fromFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // A failed open can leave errno at zero, so the code falls back to EIO.
    if (!file) throw std::system_error(errno ? errno : EIO, std::generic_category(), path.string());
    std::string data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Reaching end of file sets only eofbit and failbit; bad() is set only by a read error.
    if (file.bad()) throw std::system_error(EIO, std::generic_category(), path.string());
    return fromData(data);
}

ContractMessage ContractMessage::fromJSON(const nlohmann::json& value) { return decodeJSON<ContractMessage>(value); }

nlohmann::json ContractMessage::toJSON() const { return encodeJSON(*this); }

std::string ContractMessage::jsonData() const {
    std::string data = encodeJSONData(*this);
    ContractValidation::validate(data);
    return data;
}

std::optional<std::string> ContractMessage::jsonString(TextEncoding encoding) const {
    std::string data = jsonData();
    // The bytes have already passed the schema check; for ASCII, any byte with the high bit set
    // yields nothing.
    if (!isValidText(data, encoding)) return std::nullopt;
    return data;
}

// Copies this message and overwrites only the members set in changes; a requestID holding an empty
// inner optional clears the id.
ContractMessage ContractMessage::with(Changes changes) const {
    ContractMessage copy = *this;
    if (changes.helperInstanceID) copy.helperInstanceID = std::move(*changes.helperInstanceID);
    if (changes.messageType) copy.messageType = *changes.messageType;
    if (changes.payload) copy.payload = std::move(*changes.payload);
    if (changes.protocolVersion) copy.protocolVersion = *changes.protocolVersion;
    if (changes.requestID) copy.requestID = std::move(*changes.requestID);
    return copy;
}

}  // namespace norvel2
