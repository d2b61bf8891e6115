#pragma once

#include "Norvel2Engine/Parakeet/CtcModel.h"

#include <unordered_map>

namespace norvel2 {

// The CTC tokenizer of a vocabulary model folder: "vocab.json", a JSON array of
// SentencePiece pieces (the index is the token id; "▁" marks a word start), at most 10 MiB.
// Text is encoded word by word with the longest matching piece first.
class CtcPieceTokenizer final : public CtcTokenizer {
public:
    explicit CtcPieceTokenizer(std::vector<std::string> pieces);
    std::vector<std::int32_t> encode(const std::string& text) const override;
    std::size_t size() const { return pieces_.size(); }

private:
    std::vector<std::string> pieces_;
    // The pieces as a byte trie, so the longest piece at a position is found in one walk over
    // the text (trying every length up to the longest piece took time cubic in a word's length
    // when a vocabulary file holds long pieces). Node 0 is the root.
    std::vector<std::int32_t> pieceEndingAt_;                   // per node: first piece ending there, or -1
    std::unordered_map<std::uint64_t, std::int32_t> children_;  // node << 8 | byte -> node
};

// Loads vocabulary model folders from disk. The tokenizer is read from the folder; this
// system has no runtime for the acoustic CTC network, so loading the model set fails and
// every rescoring with a configured folder leaves the text unchanged (reported as a boost
// failure).
class CtcFolderModelLoader final : public CtcModelLoader {
public:
    std::shared_ptr<const CtcModelSet> loadModels(const std::filesystem::path& folder, CtcModelVariant variant,
                                                  std::stop_token stop) override;
    std::shared_ptr<const CtcTokenizer> loadTokenizer(const std::filesystem::path& folder,
                                                      std::stop_token stop) override;
};

}  // namespace norvel2
