// Model fuzzers load every image the check accepts, but loading costs milliseconds while most
// accepted mutations only change weights, which the loaders copy without looking at. An image
// is loaded when its structure (every byte the check did not skip as numbers, and its length)
// has not been loaded before.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>

#include "Norvel2Engine/ModelStructureReader.h"

namespace norvel2::fuzz {

inline bool firstOfItsStructure(std::span<const unsigned char> image, const SkippedRanges& skipped) {
    static std::unordered_set<std::size_t> seen;  // hashes: structures can be large
    std::string structure = std::to_string(image.size()) + ":";
    std::uint64_t at = 0;
    for (const auto& [offset, length] : skipped) {
        structure.append(reinterpret_cast<const char*>(image.data() + at), offset - at);
        at = offset + length;
    }
    structure.append(reinterpret_cast<const char*>(image.data() + at), image.size() - at);
    return seen.insert(std::hash<std::string>()(structure)).second;
}

}  // namespace norvel2::fuzz
