// libFuzzer target over the CTC vocabulary reader ("vocab.json" of a vocabulary model folder)
// and its tokenizer. A file it accepts is a non-empty JSON array of texts, and encoding text
// made of its pieces gives only ids of non-empty pieces that are in it.
#include <cstdint>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "Norvel2Engine/Parakeet/CtcFolderModelLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvel2;
    fuzz::writeScratchFile("vocab.json", data, size);
    std::shared_ptr<const CtcTokenizer> tokenizer;
    try {
        tokenizer = CtcFolderModelLoader().loadTokenizer(fuzz::scratchFolder(), std::stop_token());
    } catch (const nlohmann::json::exception&) {
        return 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
    const nlohmann::json json = nlohmann::json::parse(data, data + size, nullptr, false);
    if (json.is_discarded() || !json.is_array() || json.empty()) fuzz::fault("ctc vocabulary", "accepted a non-array");
    std::vector<std::string> pieces;
    for (const auto& item : json) {
        if (!item.is_string()) fuzz::fault("ctc vocabulary", "accepted a non-text piece");
        pieces.push_back(item.get<std::string>());
    }
    // The text: the pieces themselves, run together and split into words.
    std::string text;
    for (std::size_t i = 0; i < pieces.size() && text.size() < 4096; ++i) text += pieces[i] + (i % 3 ? "" : " ");
    for (const std::int32_t id : tokenizer->encode(text)) {
        if (id < 0 || static_cast<std::size_t>(id) >= pieces.size()) fuzz::fault("ctc vocabulary", "id out of range");
        if (pieces[static_cast<std::size_t>(id)].empty()) fuzz::fault("ctc vocabulary", "an empty piece was used");
    }
    return 0;
}
