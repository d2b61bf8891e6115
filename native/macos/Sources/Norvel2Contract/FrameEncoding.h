#pragma once

// Messages of the helper protocol as frame bytes: plain data in, bytes out, no output of its own
// (the helpers write frames through their shared runtime).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Norvel2Contract/ContractMessage.h"

namespace norvel2 {

// The schema check applied to a frame's value; the stored contract schema by default.
using FrameValueCheck = void (*)(const nlohmann::json& value);

// The frame for one message, line feed included: the typed record encoded once and checked once
// (size and schema). So the frame carries exactly what the typed records hold. Throws on any
// failure (a string that is not UTF-8, a number that is not finite, a schema mismatch).
std::string encodeFrame(const ContractMessage& message, FrameValueCheck check = nullptr);

// The frame for a message given as a wire name and a payload in JSON: the envelope is checked,
// decoded as a ContractMessage and encoded from that record as encodeFrame does. Throws on any
// failure, an unknown wire name included.
std::string makeFrame(std::string_view helperInstanceID, std::string_view wireName, nlohmann::json payload,
                      std::optional<std::string_view> requestID, FrameValueCheck check = nullptr);

}  // namespace norvel2
