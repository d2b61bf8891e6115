#pragma once

#include "Norvel2Engine/ModelStructureReader.h"

#include <span>
#include <string>

namespace norvel2 {

// Checks a Whisper or Parakeet model image in whisper.cpp's format before the library sees it.
// The library's loaders trust the file: a truncated one can load as an "empty model" with
// uninitialised weights, and an unknown weight type or dimensions the graph cannot be built
// from abort the whole process. These checks walk the whole image (header, vocabulary and
// every tensor against what the loader will create for that header) without loading it.
// Each returns an empty string when the image is sound, otherwise what is wrong with it.
// A model file is checked and loaded through CheckedModelLoad, so the library reads the structure
// that was checked.
std::string whisperModelProblem(ModelStructureReader& reader);
std::string parakeetModelProblem(ModelStructureReader& reader);
// The same over an image in memory.
std::string whisperModelProblem(std::span<const unsigned char> image);
std::string parakeetModelProblem(std::span<const unsigned char> image);
// The same, noting in `skipped` the ranges taken as numbers rather than structure.
std::string whisperModelProblem(std::span<const unsigned char> image, SkippedRanges* skipped);
std::string parakeetModelProblem(std::span<const unsigned char> image, SkippedRanges* skipped);

}  // namespace norvel2
