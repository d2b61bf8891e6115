// libFuzzer target over the Parakeet token file reader ("parakeet_vocab.json"). It either
// refuses the file with the errors the engine maps to a failed load, or gives exactly the map
// a plain reading of the format gives: one JSON object, decimal non-negative 64-bit ids as
// keys, texts as values, at least one entry.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Parakeet/ParakeetEngine.h"

namespace {

std::optional<std::int64_t> plainID(std::string key) {
    if (!key.empty() && key.front() == '+') key.erase(0, 1);
    const bool negative = !key.empty() && key.front() == '-';
    const std::string digits = negative ? key.substr(1) : key;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (negative && digits.find_first_not_of('0') != std::string::npos) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::optional<std::map<std::int64_t, std::string>> plainReading(const std::uint8_t* data, std::size_t size) {
    const nlohmann::json json = nlohmann::json::parse(data, data + size, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    std::map<std::int64_t, std::string> out;
    for (const auto& [key, value] : json.items()) {
        const auto id = plainID(key);
        if (!id || !value.is_string()) return std::nullopt;
        out[*id] = value.get<std::string>();
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvel2;
    fuzz::writeScratchFile("parakeet_vocab.json", data, size);
    std::optional<std::map<std::int64_t, std::string>> read;
    try {
        read = ParakeetEngine::tokens(fuzz::scratchFolder());
    } catch (const EngineError& error) {
        if (error.code() != EngineError::modelLoadFailed) fuzz::fault("parakeet vocabulary", "unexpected engine error");
    } catch (const nlohmann::json::exception&) {
        // Not JSON, or not an object of texts: passed on, a failed load for the service.
    }
    if (read != plainReading(data, size)) fuzz::fault("parakeet vocabulary", "differs from a plain reading");
    return 0;
}
