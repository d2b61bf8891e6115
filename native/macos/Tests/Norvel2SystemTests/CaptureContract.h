#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "Norvel2Contract/ContractValidation.h"
#include "Norvel2System/Capture/CaptureMessage.h"

namespace norvel2::test {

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
