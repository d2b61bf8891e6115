/*
 * Builds a byte trie over a CTC vocabulary's pieces and encodes text into piece ids by greedy
 * longest match. It also loads that vocabulary from a folder's vocab.json, while the acoustic
 * model loader only honours a stop request and otherwise throws. The constructor fills children_
 * and pieceEndingAt_ once and encode only reads them, so a built tokenizer can be shared as a
 * const object. loadTokenizer checks the file size against maximumTokenizerBytes before reading,
 * parses a JSON array of strings and rejects an empty one.
 */
#include "Norvel2Engine/Parakeet/CtcFolderModelLoader.h"

#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/RegularFile.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace norvel2 {
namespace {

// Checked against the file size before reading, and passed to readAll as its limit.
constexpr std::uintmax_t maximumTokenizerBytes = 10 * 1024 * 1024;
// Prepended to every word before matching, so pieces that begin with it can only match at the
// start of a word.
constexpr std::string_view wordMarker = "\xE2\x96\x81";  // constant data: no initialiser runs at start

}  // namespace

CtcPieceTokenizer::CtcPieceTokenizer(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    // Node 0 is the root. It takes its slot before any child is added, so a new node's id is
    // always the current size of pieceEndingAt_.
    pieceEndingAt_.push_back(-1);
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        std::int32_t node = 0;
        for (const char byte : pieces_[i]) {
            // try_emplace proposes the next free node id, and an existing edge is simply followed.
            // The key ORs the byte into the low 8 bits, so each (node, byte) pair is distinct.
            // Example: pieces "ab" then "ac" share node 1 for 'a', and 'b' and 'c' get nodes 2 and
            // 3.
            const auto [child, added] =
                children_.try_emplace(static_cast<std::uint64_t>(node) << 8 | static_cast<unsigned char>(byte),
                                      static_cast<std::int32_t>(pieceEndingAt_.size()));
            if (added) pieceEndingAt_.push_back(-1);
            node = child->second;
        }
        // A repeated piece keeps its first id; the empty piece never matches.
        if (node != 0 && pieceEndingAt_[static_cast<std::size_t>(node)] < 0) {
            pieceEndingAt_[static_cast<std::size_t>(node)] = static_cast<std::int32_t>(i);
        }
    }
}

// Splits only on space, tab and newline and prefixes each word with the marker. From each position
// it walks the trie as far as the bytes allow, keeping the last node that ends a piece, so the
// longest piece wins. Example: with pieces marker+"c", "at" and "a", the word "cat" gives the
// marker+"c" id, then "at" rather than "a".
std::vector<std::int32_t> CtcPieceTokenizer::encode(const std::string& text) const {
    std::vector<std::int32_t> ids;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') ++end;
        // Only trailing whitespace was left, so the outer loop ends here.
        if (end == at) break;
        std::string word(wordMarker);
        word.append(text, at, end - at);
        std::size_t position = 0;
        while (position < word.size()) {
            // The longest piece that starts here.
            std::size_t length = 0;
            // These stay at -1 and 0 when no piece starts at this position.
            std::int32_t id = -1;
            std::int32_t node = 0;
            for (std::size_t next = position; next < word.size(); ++next) {
                const auto child =
                    children_.find(static_cast<std::uint64_t>(node) << 8 | static_cast<unsigned char>(word[next]));
                if (child == children_.end()) break;
                node = child->second;
                if (const std::int32_t piece = pieceEndingAt_[static_cast<std::size_t>(node)]; piece >= 0) {
                    id = piece;
                    length = next + 1 - position;
                }
            }
            // A byte that no piece covers adds no id, so the text loses it.
            if (id >= 0) ids.push_back(id);
            if (length == 0) {
                // No piece covers this byte: skip the whole UTF-8 sequence it starts.
                ++position;
                // UTF-8 continuation bytes have the form 10xxxxxx. Skipping them with their lead
                // byte keeps the next match from starting in the middle of a character.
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
    // Throws in every case: CancellationError for a requested stop, otherwise a runtime_error
    // naming the folder.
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
    // Throws a nlohmann exception when the file is not JSON or not an array of strings. Each
    // piece's array index becomes its token id.
    auto pieces = nlohmann::json::parse(data).get<std::vector<std::string>>();
    if (pieces.empty()) throw std::runtime_error("CTC vocabulary empty");
    return std::make_shared<const CtcPieceTokenizer>(std::move(pieces));
}

}  // namespace norvel2
