/*
 * Compresses the text with zlib into a buffer sized by compressBound, so the output always fits,
 * and divides the original length by the compressed one: 100 bytes compressed to 20 give 5.
 */
#include "Norvel2Engine/Sibilo/CompressionRatio.h"

#include <vector>

#include <zlib.h>

namespace norvel2 {

float textCompressionRatio(std::string_view text) {
    if (text.empty()) return 0;
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> buffer(size);
    const int status = compress2(buffer.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                                 static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION);
    // A failed compression scores 0, the same as empty text.
    if (status != Z_OK || size == 0) return 0;
    return static_cast<float>(text.size()) / static_cast<float>(size);
}

}  // namespace norvel2
