#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace norvel2 {

// The whole text of a small kernel file (/proc, /sys); none when it cannot be opened or read.
std::optional<std::string> readSystemFile(const std::filesystem::path& path);

}  // namespace norvel2
