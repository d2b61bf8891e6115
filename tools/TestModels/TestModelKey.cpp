#include "TestModels/TestModelKey.h"

#include "TestModelGeneratorSourceDigest.h"

#include <cstdint>
#include <cstdio>

namespace norvel2 {

namespace {

// FNV-1a: the same digest on every build and machine, unlike std::hash.
std::string fnv1aDigest(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

}  // namespace

std::string testModelGeneratorVersion() { return NORVEL2_TEST_MODEL_GENERATOR_SOURCE_DIGEST; }

std::string whisperModelKey(const WhisperModelOptions& o) {
    // A new option must join this list, or two option sets that differ only in it share a key.
    // (A bool can join in padding, which the size does not show.)
    static_assert(sizeof(WhisperModelOptions) == 64, "list the new option below");
    const std::string text =
        testModelGeneratorVersion() + " vocabulary " + std::to_string(o.vocabularySize) + " written " +
        std::to_string(o.writtenTextTokens) + " audio " + std::to_string(o.audioContext) + "/" +
        std::to_string(o.audioHeads) + "/" + std::to_string(o.audioLayers) + " text " + std::to_string(o.textContext) +
        "/" + std::to_string(o.textHeads) + "/" + std::to_string(o.textLayers) + " state " + std::to_string(o.state) +
        " mel " + std::to_string(o.melCount) + " half " + std::to_string(o.halfPrecision) + " four-bit " +
        std::to_string(o.fourBit) + " hollow " + std::to_string(o.hollow) + " seed " + std::to_string(o.seed) +
        " behaviour " + std::to_string(static_cast<int>(o.behaviour));
    return fnv1aDigest(text);
}

}  // namespace norvel2
