/*
 * Builds the static key table and passes each of Schema's JSON entry points to the shared decode
 * and encode helpers.
 */
#include "Norvel2Contract/Schema.h"

namespace norvel2 {

const std::array<std::string_view, Schema::fieldCount>& Schema::jsonKeys() {
    // Built once, on the first call, by walking a default Schema and keeping only the keys; later
    // calls return the same array.
    static const auto keys = [] {
        std::array<std::string_view, fieldCount> result{};
        std::size_t index = 0;
        const Schema empty{};
        visitFields(empty, [&](std::string_view key, const auto&) { result.at(index++) = key; });
        return result;
    }();
    return keys;
}

Schema Schema::fromJSON(const nlohmann::json& value) { return decodeJSON<Schema>(value); }

Schema Schema::fromData(std::string_view data) { return decodeJSONData<Schema>(data); }

nlohmann::json Schema::toJSON() const { return encodeJSON(*this); }

std::string Schema::jsonData() const { return encodeJSONData(*this); }

}  // namespace norvel2
