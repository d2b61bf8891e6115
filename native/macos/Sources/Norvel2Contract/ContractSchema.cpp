#include "Norvel2Contract/ContractSchema.h"

#include <cstdio>
#include <cstdlib>

namespace norvel2::ContractSchema {

namespace detail {
// Defined in the source file that the build generates from the catalogue.
extern const char storedText[];
extern const std::size_t storedTextLength;
}  // namespace detail

std::string_view text() { return {detail::storedText, detail::storedTextLength}; }

const nlohmann::json& value() {
    static const nlohmann::json parsed = [] {
        nlohmann::json result = nlohmann::json::parse(text(), nullptr, false);
        if (!result.is_object()) {
            // The generator only emits a valid object; anything else is a broken build.
            std::fputs("contract schema text is not a JSON object\n", stderr);
            std::abort();
        }
        return result;
    }();
    return parsed;
}

}  // namespace norvel2::ContractSchema
