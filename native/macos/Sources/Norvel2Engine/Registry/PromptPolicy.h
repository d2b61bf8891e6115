#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace norvel2 {

// The stored list of Sibilo models (by model path) whose vocabulary prompt is switched off:
// <profile>/sibilo-prompt-policy.json, a compact JSON array of strings sorted ascending, with
// forward slashes written as "\/".
namespace PromptPolicy {

inline constexpr const char* fileName = "sibilo-prompt-policy.json";
// Far more than any list of model paths needs.
inline constexpr std::uint64_t maximumFileBytes = 16u * 1024u * 1024u;

// The stored set; a missing or unreadable file, anything but a regular file of at most
// maximumFileBytes, or any content other than an array of strings is empty. Never throws.
std::set<std::string> read(const std::filesystem::path& file);

// The exact bytes stored for a set.
std::string encode(const std::set<std::string>& blocked);

// Replaces the file as a whole (temporary file in the same folder, then rename); false when
// that fails, leaving any earlier file untouched.
bool write(const std::filesystem::path& file, const std::set<std::string>& blocked);

}  // namespace PromptPolicy

}  // namespace norvel2
