/*
 * Reads a whole file in binary mode into a string; none when it cannot be opened or a read fails.
 */
#include "Norvel2Platform/Process/SystemFile.h"

#include <fstream>
#include <sstream>

namespace norvel2 {

std::optional<std::string> readSystemFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

}  // namespace norvel2
