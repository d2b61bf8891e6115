// Model images as fuzz inputs. A model file is mostly weights: long stretches the checks skip
// as numbers and the loaders copy without looking at them. Feeding such images to the fuzzer
// whole costs it a large copy and allocation per input (hundreds of inputs a second instead of
// thousands). So a model target's input is the image with runs written short: the bytes FE ED,
// a fill byte and a 32-bit little-endian count stand for `count` copies of the fill byte (a
// count of 0 for the two bytes FE ED themselves); every other byte stands for itself, so any
// image can still be given as it is. The checks and the loaders see the expanded image.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvel2::fuzz {

inline constexpr unsigned char runMark[2] = {0xFE, 0xED};
inline constexpr std::size_t runBytes = 7;  // mark, fill byte, count

// The image an input stands for, or nothing when it would exceed `largest` bytes. The image
// lives in one buffer reused by every input; the bytes past its end are poisoned, so a reader
// that goes past the image is reported as surely as past an exactly-sized copy.
inline std::optional<std::span<const unsigned char>> expandedImage(const std::uint8_t* data, std::size_t size,
                                                                   std::size_t largest) {
    static std::vector<unsigned char> buffer(largest);  // one size per target
    if (buffer.size() != largest) std::abort();
    ASAN_UNPOISON_MEMORY_REGION(buffer.data(), buffer.size());
    std::size_t length = 0;
    for (std::size_t at = 0; at < size;) {
        if (size - at >= runBytes && data[at] == runMark[0] && data[at + 1] == runMark[1]) {
            const unsigned char fill = data[at + 2];
            const std::uint32_t count = static_cast<std::uint32_t>(data[at + 3]) | data[at + 4] << 8 |
                                        data[at + 5] << 16 | static_cast<std::uint32_t>(data[at + 6]) << 24;
            at += runBytes;
            if (count == 0) {
                if (largest - length < 2) return std::nullopt;
                buffer[length++] = runMark[0];
                buffer[length++] = runMark[1];
            } else {
                if (largest - length < count) return std::nullopt;
                std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(length), count, fill);
                length += count;
            }
        } else {
            if (length == largest) return std::nullopt;
            buffer[length++] = data[at++];
        }
    }
    ASAN_POISON_MEMORY_REGION(buffer.data() + length, buffer.size() - length);
    return std::span<const unsigned char>(buffer.data(), length);
}

// The input that stands for `image`: runs of at least 16 equal bytes written short, the mark
// escaped wherever it occurs.
inline std::string runLengthInput(std::span<const unsigned char> image) {
    std::string out;
    auto run = [&out](unsigned char fill, std::uint32_t count) {
        out.append(reinterpret_cast<const char*>(runMark), 2);
        out.push_back(static_cast<char>(fill));
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(count >> shift & 0xFF));
    };
    for (std::size_t at = 0; at < image.size();) {
        std::size_t end = at;
        while (end < image.size() && image[end] == image[at] && end - at < 0xFFFFFFFFu) ++end;
        if (end - at >= 16) {
            run(image[at], static_cast<std::uint32_t>(end - at));
            at = end;
        } else if (image.size() - at >= 2 && image[at] == runMark[0] && image[at + 1] == runMark[1]) {
            run(0, 0);
            at += 2;
        } else {
            out.push_back(static_cast<char>(image[at++]));
        }
    }
    return out;
}

}  // namespace norvel2::fuzz
