#pragma once

#include <stdexcept>
#include <string>

namespace norvel2 {

// A failure of the message contract, identified like a platform error object by a
// domain and a code. The validator uses domain "Norvel2Contract" (code 1: the value
// matches no message alternative, code 2: the frame exceeds the size limit); decoding
// uses its own domains such as "JSONDecoding".
class ContractError : public std::runtime_error {
public:
    ContractError(std::string domain, int code, const std::string& message = {});

    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }

private:
    std::string domain_;
    int code_;
};

inline constexpr const char* contractErrorDomain = "Norvel2Contract";
inline constexpr int contractErrorNoAlternative = 1;
inline constexpr int contractErrorTooLarge = 2;

}  // namespace norvel2
