#include "Norvel2Engine/Parakeet/CtcFolderModelLoader.h"

#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/RegularFile.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unordered_map>

namespace norvel2 {
namespace {

constexpr std::uintmax_t maximumTokenizerBytes = 10 * 1024 * 1024;
const std::string wordMarker = "\xE2\x96\x81";

}  // namespace

CtcPieceTokenizer::CtcPieceTokenizer(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    index_.reserve(pieces_.size());
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        longest_ = std::max(longest_, pieces_[i].size());
        index_.emplace(pieces_[i], static_cast<std::int32_t>(i));
    }
}

std::vector<std::int32_t> CtcPieceTokenizer::encode(const std::string& text) const {
    std::vector<std::int32_t> ids;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') ++end;
        if (end == at) break;
        const std::string word = wordMarker + text.substr(at, end - at);
        std::size_t position = 0;
        while (position < word.size()) {
            std::size_t length = std::min(longest_, word.size() - position);
            for (; length > 0; --length) {
                const auto found = index_.find(word.substr(position, length));
                if (found != index_.end()) {
                    ids.push_back(found->second);
                    break;
                }
            }
            if (length == 0) {
                // No piece covers this byte: skip the whole UTF-8 sequence it starts.
                ++position;
                while (position < word.size() && (static_cast<unsigned char>(word[position]) & 0xC0) == 0x80)
                    ++position;
            } else {
                position += length;
            }
        }
        at = end;
    }
    return ids;
}

std::shared_ptr<const CtcModelSet> CtcFolderModelLoader::loadModels(const std::filesystem::path& folder,
                                                                    CtcModelVariant, std::stop_token stop) {
    if (stop.stop_requested()) throw CancellationError();
    throw std::runtime_error("no CTC acoustic model runtime for " + folder.filename().string());
}

std::shared_ptr<const CtcTokenizer> CtcFolderModelLoader::loadTokenizer(const std::filesystem::path& folder,
                                                                        std::stop_token stop) {
    if (stop.stop_requested()) throw CancellationError();
    const auto file = folder / "vocab.json";
    const RegularFile opened(file);
    if (opened.size() > maximumTokenizerBytes) throw std::runtime_error("CTC vocabulary too large");
    const std::vector<unsigned char> bytes = opened.readAll(maximumTokenizerBytes);
    const std::string data(bytes.begin(), bytes.end());
    auto pieces = nlohmann::json::parse(data).get<std::vector<std::string>>();
    if (pieces.empty()) throw std::runtime_error("CTC vocabulary empty");
    return std::make_shared<const CtcPieceTokenizer>(std::move(pieces));
}

}  // namespace norvel2
