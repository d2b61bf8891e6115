#pragma once

// The 44-byte header of a 16 kHz, 16-bit PCM WAV file whose samples take `dataBytes`, as the
// main process writes its recordings (little-endian, as the format has it).

#include <cstdint>
#include <string>

namespace norvel2::test {

inline std::string pcmWaveHeader(uint32_t dataBytes, uint16_t channels = 1) {
    std::string header;
    auto put = [&header](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) header.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    header += "RIFF";
    put(36 + dataBytes, 4);
    header += "WAVEfmt ";
    put(16, 4);
    put(1, 2);  // PCM
    put(channels, 2);
    put(16000, 4);
    put(16000u * 2 * channels, 4);
    put(2u * channels, 2);
    put(16, 2);
    header += "data";
    put(dataBytes, 4);
    return header;
}

}  // namespace norvel2::test
