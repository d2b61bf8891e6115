#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace norvel2 {

// A whole model file read into memory, so it can be checked and then handed to the library
// as the very bytes that were checked. nullopt when the file cannot be read in full.
// whisper.cpp copies every tensor out of the image while loading, so the caller may release
// it as soon as the library returns.
std::optional<std::vector<unsigned char>> readModelImage(const std::filesystem::path& file);

}  // namespace norvel2
