#pragma once

// JPEG encoding with libjpeg-turbo, the one image encoder the helpers need.

#include <cstdint>
#include <optional>
#include <vector>

#include "Norvel2Platform/Image/PixelImage.h"

namespace norvel2 {

// `quality` from 0 to 1, as the lossy-compression setting of an image destination; none when
// the image is empty or inconsistent, or the encoder fails.
std::optional<std::vector<uint8_t>> encodeJPEG(const PixelImage& image, double quality);

// The size of a JPEG's first frame, for checks; none for data that is not a JPEG.
struct JPEGSize {
    int width = 0;
    int height = 0;
};
std::optional<JPEGSize> jpegSize(const std::vector<uint8_t>& data);

}  // namespace norvel2
