/*
 * Turns one frame into a ContractMessage or nothing, swallowing parse, contract and decoding
 * errors so a bad frame never escapes as an exception.
 */
#include "Norvel2Contract/MessageLoop.h"

#include "Norvel2Contract/ContractError.h"
#include "Norvel2Contract/ContractValidation.h"
#include "Norvel2Contract/JSONCoding.h"

namespace norvel2 {

std::optional<ContractMessage> acceptMessage(std::string_view frame) {
    // Checked before parsing.
    if (frame.size() > ContractValidation::maximumFrameBytes) return std::nullopt;
    try {
        const auto value = parseJSONText(frame);
        return ContractMessage::fromValidatedValue(value);
    } catch (const nlohmann::json::exception&) {
    } catch (const ContractError&) {
    } catch (const DecodingError&) {}
    return std::nullopt;
}

}  // namespace norvel2
