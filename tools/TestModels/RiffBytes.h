#pragma once

// Bytes of RIFF/WAVE files written piece by piece, so tests and seed writers can build
// recordings that are valid or wrong in exactly one place.

#include <cstdint>
#include <string>

namespace norvel2 {

inline std::string le32(uint32_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff), static_cast<char>(v >> 16 & 0xff),
            static_cast<char>(v >> 24 & 0xff)};
}

inline std::string le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// A chunk with its size; an odd body gets its pad byte unless `pad` is false.
inline std::string riffChunk(const std::string& id, const std::string& body, bool pad = true) {
    std::string out = id + le32(static_cast<uint32_t>(body.size())) + body;
    if (pad && body.size() % 2) out.push_back('\0');
    return out;
}

// The RIFF header around `chunks`; `sizeError` puts the stated size off by that much.
inline std::string riffFile(const std::string& chunks, int sizeError = 0) {
    return "RIFF" + le32(static_cast<uint32_t>(static_cast<int64_t>(chunks.size()) + 4 + sizeError)) + "WAVE" + chunks;
}

// The format chunk of a recording as the main process writes it: 16 kHz mono 16-bit PCM.
inline const std::string& recordingFormatChunk() {
    static const std::string chunk =
        riffChunk("fmt ", le16(1) + le16(1) + le32(16000) + le32(32000) + le16(2) + le16(16));
    return chunk;
}

}  // namespace norvel2
