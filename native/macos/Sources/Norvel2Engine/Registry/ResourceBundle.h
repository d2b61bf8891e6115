#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvel2 {

// The engine's resource bundle: a folder "Norvel2Native_Norvel2Engine.bundle" whose entries
// are the resources (for example the folder "Tokenizer").
namespace ResourceBundle {

inline constexpr const char* engineBundleName = "Norvel2Native_Norvel2Engine.bundle";

// Where the bundle is looked for, in order: the folder that holds the running program, then the
// resources folder configured at build time (CMake cache variable NORVEL2_ENGINE_RESOURCE_DIR).
std::vector<std::filesystem::path> defaultSearchFolders();

// The first <folder>/<bundle>/<resource> that is a folder, in the order of searchFolders; none
// when no folder holds the bundle with that resource (a packaging fault).
std::optional<std::filesystem::path> locateFolder(const std::vector<std::filesystem::path>& searchFolders,
                                                  const std::string& resource);

}  // namespace ResourceBundle

}  // namespace norvel2
