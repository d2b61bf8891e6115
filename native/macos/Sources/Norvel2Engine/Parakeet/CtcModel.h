#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace norvel2 {

// Per-frame CTC log-probabilities: one row per frame, one column per CTC token plus the
// blank in the last column.
struct CtcFrames {
    std::vector<std::vector<float>> logProbabilities;
    double frameDuration = 0;  // seconds per frame
};

enum class CtcModelVariant { ctc110m };

// The acoustic CTC model of the vocabulary model folder.
class CtcModelSet {
public:
    virtual ~CtcModelSet() = default;
    // Entries of the CTC vocabulary, without the blank.
    virtual int vocabularySize() const = 0;
    virtual CtcFrames logProbabilities(const std::vector<float>& samples, std::stop_token stop) const = 0;
};

class CtcTokenizer {
public:
    virtual ~CtcTokenizer() = default;
    virtual std::vector<std::int32_t> encode(const std::string& text) const = 0;
};

// Loads the CTC model set and its tokenizer from a vocabulary model folder. Both may stop
// early when `stop` is requested.
class CtcModelLoader {
public:
    virtual ~CtcModelLoader() = default;
    virtual std::shared_ptr<const CtcModelSet> loadModels(const std::filesystem::path& folder, CtcModelVariant variant,
                                                          std::stop_token stop) = 0;
    virtual std::shared_ptr<const CtcTokenizer> loadTokenizer(const std::filesystem::path& folder,
                                                              std::stop_token stop) = 0;
};

}  // namespace norvel2
