#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Norvel2Contract/ContractValidation.h"
#include "Norvel2Helper/SystemErrors.h"
#include "Norvel2System/SystemMessageSink.h"

namespace norvel2 {

// One capture message as it reaches the wire: its type's wire name and its payload as JSON,
// an "Error" with the code and text of the helper's error table.
struct CaptureMessage {
    std::string type;
    nlohmann::json payload;
    std::optional<std::string> requestID;

    bool operator==(const CaptureMessage&) const = default;
};

}  // namespace norvel2

namespace norvel2::test {

inline CaptureMessage wireForm(const SystemMessage& message) {
    return {std::string(rawValue(message.type)), message.payload.toJSON(), message.requestID};
}
inline std::vector<CaptureMessage> wireForm(const std::vector<SystemMessage>& messages) {
    std::vector<CaptureMessage> wire;
    for (const auto& message : messages) wire.push_back(wireForm(message));
    return wire;
}
inline CaptureMessage wireForm(SystemErrorKind error, const std::optional<std::string>& requestID) {
    return {"Error", errorRecord(systemWireError(error)).toJSON(), requestID};
}

// Whether a capture message would pass the contract check of the frame writer.
inline bool conformsToContract(const CaptureMessage& message) {
    nlohmann::json envelope{{"protocolVersion", 1},
                            {"helperInstanceId", "test-helper"},
                            {"messageType", message.type},
                            {"payload", message.payload}};
    if (message.requestID) envelope["requestId"] = *message.requestID;
    return ContractValidation::conforms(envelope);
}

}  // namespace norvel2::test
