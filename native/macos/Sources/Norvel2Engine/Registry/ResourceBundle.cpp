/*
 * Builds the ordered list of folders to search and returns the first one that holds the bundle
 * with the requested resource folder.
 */
#include "Norvel2Engine/Registry/ResourceBundle.h"

#include <system_error>

namespace norvel2::ResourceBundle {

namespace fs = std::filesystem;

std::vector<fs::path> defaultSearchFolders() {
    std::vector<fs::path> folders;
    std::error_code error;
    // When /proc/self/exe cannot be read, the error stays local and that folder is left out.
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error && program.has_parent_path()) folders.push_back(program.parent_path());
#ifdef NORVEL2_ENGINE_RESOURCE_DIR
    folders.emplace_back(NORVEL2_ENGINE_RESOURCE_DIR);
#endif
    return folders;
}

std::optional<fs::path> locateFolder(const std::vector<fs::path>& searchFolders, const std::string& resource) {
    for (const fs::path& folder : searchFolders) {
        const fs::path candidate = folder / engineBundleName / resource;
        std::error_code error;
        // An error counts as not a folder, so the search moves on to the next folder.
        if (fs::is_directory(candidate, error)) return candidate;
    }
    return std::nullopt;
}

}  // namespace norvel2::ResourceBundle
