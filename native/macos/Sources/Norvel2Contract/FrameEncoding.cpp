#include "Norvel2Contract/FrameEncoding.h"

#include "Norvel2Contract/CompactJSON.h"
#include "Norvel2Contract/ContractValidation.h"

namespace norvel2 {

std::string encodeFrame(const ContractMessage& message, FrameValueCheck check) {
    if (!check) check = &ContractValidation::validateValue;
    const nlohmann::json encoded = message.toJSON();
    // Measuring the text proves the value has one (strings must be UTF-8; a non-finite number
    // becomes null, which the check refuses) and gives the size before any text is built.
    const std::size_t length = compactJSONLength(encoded);
    ContractValidation::checkFrameSize(length);
    check(encoded);
    std::string frame = compactJSONText(encoded, length + 1);
    frame.push_back('\n');
    return frame;
}

std::string makeFrame(std::string_view helperInstanceID, std::string_view wireName, nlohmann::json payload,
                      std::optional<std::string_view> requestID, FrameValueCheck check) {
    if (!check) check = &ContractValidation::validateValue;
    nlohmann::json envelope = nlohmann::json::object();
    envelope["protocolVersion"] = 1;
    envelope["helperInstanceId"] = helperInstanceID;
    envelope["messageType"] = wireName;
    envelope["payload"] = std::move(payload);
    if (requestID) envelope["requestId"] = *requestID;
    ContractValidation::checkFrameSize(compactJSONLength(envelope));
    check(envelope);
    return encodeFrame(ContractMessage::fromJSON(envelope), check);
}

}  // namespace norvel2
