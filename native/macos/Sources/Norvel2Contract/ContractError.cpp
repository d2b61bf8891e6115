/*
 * Builds a ContractError whose what() text is made from its domain, code and optional message.
 */
#include "Norvel2Contract/ContractError.h"

#include <utility>

namespace norvel2 {

namespace {

// Domain "JSONDecoding", code 0 and no message give "JSONDecoding error 0"; a message adds ": "
// and its text.
std::string describe(const std::string& domain, int code, const std::string& message) {
    std::string text = domain + " error " + std::to_string(code);
    if (!message.empty()) {
        text += ": " + message;
    }
    return text;
}

}  // namespace

ContractError::ContractError(std::string domain, int code, const std::string& message)
    : std::runtime_error(describe(domain, code, message)), domain_(std::move(domain)), code_(code) {}

}  // namespace norvel2
