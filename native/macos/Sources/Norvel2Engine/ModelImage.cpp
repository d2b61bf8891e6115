#include "Norvel2Engine/ModelImage.h"

#include "Norvel2Engine/RegularFile.h"

#include <limits>

namespace norvel2 {

std::optional<std::vector<unsigned char>> readModelImage(const std::filesystem::path& file) {
    try {
        return RegularFile::read(file, std::numeric_limits<std::uint64_t>::max());
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
}

}  // namespace norvel2
