#pragma once

// A captured picture: 8-bit RGBA pixels, rows top to bottom, no padding.

#include <cstdint>
#include <vector>

namespace norvel2 {

struct PixelImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

}  // namespace norvel2
