#include "Norvel2Engine/ModelImage.h"

#include <fstream>
#include <new>
#include <stdexcept>

namespace norvel2 {

std::optional<std::vector<unsigned char>> readModelImage(const std::filesystem::path& file) {
    // A folder or device opens too, but has no size to read.
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    if (size < 0) return std::nullopt;
    in.seekg(0);
    std::vector<unsigned char> image;
    try {
        image.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
    in.read(reinterpret_cast<char*>(image.data()), size);
    // A file that shrank while being read is short here; one that grew keeps its first bytes,
    // which the check then judges on their own.
    if (!in || in.gcount() != size) return std::nullopt;
    return image;
}

}  // namespace norvel2
