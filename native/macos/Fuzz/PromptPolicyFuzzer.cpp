// libFuzzer target over the prompt policy reader. Reading never throws; it gives the set of
// strings of a JSON array of strings and the empty set for anything else; and a set it gives
// is written and read back unchanged.
#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "Norvel2Engine/Registry/PromptPolicy.h"

namespace {

std::set<std::string> plainReading(const std::uint8_t* data, std::size_t size) {
    const nlohmann::json json = nlohmann::json::parse(data, data + size, nullptr, false);
    std::set<std::string> out;
    if (json.is_discarded() || !json.is_array()) return {};
    for (const auto& item : json) {
        if (!item.is_string()) return {};
        out.insert(item.get<std::string>());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvel2;
    std::set<std::string> read;
    try {
        read = PromptPolicy::read(fuzz::memoryFile(data, size));
    } catch (...) {
        fuzz::fault("prompt policy", "reading threw");
    }
    if (read != plainReading(data, size)) fuzz::fault("prompt policy", "the set differs from a plain reading");
    const std::string encoded = PromptPolicy::encode(read);
    const auto& again = fuzz::memoryFile(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size());
    if (PromptPolicy::read(again) != read) fuzz::fault("prompt policy", "a written set reads back different");
    return 0;
}
