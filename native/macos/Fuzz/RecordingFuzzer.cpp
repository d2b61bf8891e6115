// libFuzzer target over the recording reader. Every input it accepts must agree with a plain
// reading of the WAV rules (same sample count and values), it refuses every input the plain
// reading refuses, and reading the bytes as a file gives the same verdict and samples as
// decoding them in memory.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Norvel2Engine/Audio/AudioReader.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/RegularFile.h"

namespace {

using namespace norvel2;
using fuzz::fault;

// Reads `bytes` bytes as a little-endian number, starting from the highest byte: 0x80 0x3E gives
// 0x3E80, which is 16000.
std::uint64_t le(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

// The rules read the simplest way: every chunk header in turn, nothing shared with the reader.
std::optional<std::vector<std::int16_t>> plainReading(const std::uint8_t* d, std::size_t n) {
    // 44 bytes is the 12-byte RIFF header plus a 24-byte fmt chunk and an 8-byte data header, so
    // nothing shorter can pass.
    if (n < 44) return std::nullopt;
    if (std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WAVE", 4) != 0) return std::nullopt;
    // The RIFF size counts every byte after the size field itself, so it must equal n - 8.
    if (le(d + 4, 4) != static_cast<std::uint64_t>(n) - 8) return std::nullopt;
    bool format = false;
    int dataChunks = 0;
    std::uint64_t dataAt = 0, dataSize = 0, at = 12;
    while (at + 8 <= n) {
        const std::uint64_t size = le(d + at + 4, 4);
        // A chunk that declares more bytes than remain refuses the whole input.
        if (at + 8 + size > n) return std::nullopt;
        if (std::memcmp(d + at, "fmt ", 4) == 0) {
            const std::uint8_t* f = d + at + 8;
            // PCM, one channel, 16000 Hz, 32000 bytes a second, 2-byte frames, 16 bits a sample.
            if (size < 16 || le(f, 2) != 1 || le(f + 2, 2) != 1 || le(f + 4, 4) != 16000 || le(f + 8, 4) != 32000 ||
                le(f + 12, 2) != 2 || le(f + 14, 2) != 16) {
                return std::nullopt;
            }
            format = true;
        } else if (std::memcmp(d + at, "data", 4) == 0) {
            // A second data chunk refuses the input.
            if (++dataChunks > 1) return std::nullopt;
            dataAt = at + 8;
            dataSize = size;
        }
        // Odd-sized chunks carry one pad byte: a size of 3 advances 8 + 3 + 1 = 12.
        at += 8 + size + size % 2;
    }
    // at != n catches trailing bytes too few for a chunk header, and a pad byte missing at the
    // very end.
    if (!format || dataChunks != 1 || dataSize == 0 || dataSize % 2 != 0 || at != n) return std::nullopt;
    std::vector<std::int16_t> samples;
    for (std::uint64_t i = 0; i < dataSize; i += 2) {
        // Signed little-endian samples: FF FF reads as -1.
        samples.push_back(static_cast<std::int16_t>(le(d + dataAt + i, 2)));
    }
    return samples;
}

// invalidAudio becomes nothing, any other EngineError is a fault, and other exception types are
// not caught here.
std::optional<std::vector<float>> decoded(const std::uint8_t* data, std::size_t size) {
    try {
        return decodeRecording(data, size);
    } catch (const EngineError& error) {
        if (error.code() != EngineError::invalidAudio) fault("recording", "an error other than invalidAudio");
        return std::nullopt;
    }
}

std::optional<std::vector<float>> readFromFile(const std::uint8_t* data, std::size_t size) {
    try {
        return readRecording(RegularFile(fuzz::memoryFile(data, size)));
    } catch (const EngineError& error) {
        if (error.code() != EngineError::invalidAudio) fault("recording", "an error other than invalidAudio");
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto expected = plainReading(data, size);
    const auto samples = decoded(data, size);
    if (expected.has_value() != samples.has_value()) {
        fault("recording",
              expected ? "a recording the rules allow was refused" : "a recording the rules refuse was accepted");
    }
    if (samples) {
        if (samples->size() != expected->size()) fault("recording", "sample count differs from the plain reading");
        for (std::size_t i = 0; i < samples->size(); ++i) {
            // Exact comparison holds because dividing by 32768 is exact: -32768 gives -1.0f.
            if ((*samples)[i] != static_cast<float>((*expected)[i]) / 32768.0f) {
                fault("recording", "sample value differs from the plain reading");
            }
        }
    }
    // Optionals compare equal when both are empty or both hold the same samples.
    if (readFromFile(data, size) != samples) fault("recording", "reading the file and decoding its bytes disagree");
    return 0;
}
