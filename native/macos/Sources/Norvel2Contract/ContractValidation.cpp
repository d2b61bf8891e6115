#include "Norvel2Contract/ContractValidation.h"

#include "Norvel2Contract/ContractSchema.h"

namespace norvel2::ContractValidation {

void validate(std::string_view data) {
    if (data.size() > maximumFrameBytes) {
        throw ContractError(contractErrorDomain, contractErrorTooLarge, "frame exceeds 1048576 bytes");
    }
    const nlohmann::json value = nlohmann::json::parse(data);
    validateValue(value);
}

void validateValue(const nlohmann::json& value) {
    if (!conforms(value)) {
        throw ContractError(contractErrorDomain, contractErrorNoAlternative, "no schema alternative matches");
    }
}

bool conforms(const nlohmann::json& value) {
    return matches(value, ContractSchema::value());
}

}  // namespace norvel2::ContractValidation
