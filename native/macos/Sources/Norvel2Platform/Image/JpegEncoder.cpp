#include "Norvel2Platform/Image/JpegEncoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace norvel2 {

namespace {

struct HandleCloser {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

}  // namespace

std::optional<std::vector<uint8_t>> encodeJPEG(const PixelImage& image, double quality) {
    if (image.width < 1 || image.height < 1 || !std::isfinite(quality)) return std::nullopt;
    if (image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
        return std::nullopt;
    }
    Handle handle(tjInitCompress());
    if (!handle) return std::nullopt;
    const int jpegQuality = std::clamp(static_cast<int>(std::lround(quality * 100.0)), 1, 100);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(handle.get(), image.rgba.data(), image.width, 0, image.height, TJPF_RGBA, &buffer,
                                   &size, TJSAMP_420, jpegQuality, TJFLAG_FASTDCT);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, [](unsigned char* p) { tjFree(p); });
    if (failed != 0 || buffer == nullptr) return std::nullopt;
    return std::vector<uint8_t>(buffer, buffer + size);
}

std::optional<JPEGSize> jpegSize(const std::vector<uint8_t>& data) {
    Handle handle(tjInitDecompress());
    if (!handle || data.empty()) return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle.get(), data.data(), static_cast<unsigned long>(data.size()), &width, &height,
                            &subsampling, &colorspace) != 0) {
        return std::nullopt;
    }
    return JPEGSize{width, height};
}

}  // namespace norvel2
