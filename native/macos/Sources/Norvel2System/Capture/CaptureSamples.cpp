/*
 * Bridges the audio layer and the wire. floats copies a buffer's bytes out as interleaved 32-bit
 * floats, but only when its format says float with 32 bits per channel. blocks cuts 16-bit samples
 * into runs of at most maximumBlockSamples, encodes each run as little-endian bytes in base64, and
 * wraps it in a CaptureBlock message with its own level and start time.
 */
#include "Norvel2System/Capture/CaptureSamples.h"

#include <algorithm>
#include <cstring>

#include "Norvel2Platform/Text/Base64.h"
#include "Norvel2System/Capture/CaptureProcessor.h"

namespace norvel2::CaptureSamples {

std::optional<Floats> floats(const AudioSampleBuffer& buffer) {
    if (!buffer.format) return std::nullopt;
    const AudioStreamDescription& format = *buffer.format;
    if ((format.formatFlags & audioFormatFlagIsFloat) == 0 || format.bitsPerChannel != 32) return std::nullopt;
    const uint32_t channels = format.channelsPerFrame;
    if (channels == 0) return std::nullopt;
    if (!buffer.data) return std::nullopt;
    const std::size_t length = buffer.data->length();
    // At least one whole frame is required: 2 channels need 8 bytes.
    if (length < std::size_t{channels} * sizeof(float)) return std::nullopt;

    Floats result;
    result.channels = static_cast<int>(channels);
    // Bytes past a multiple of 4 are dropped. A partial last frame may remain here, and
    // CaptureProcessor::process ignores it.
    result.values.resize(length / sizeof(float));
    if (!buffer.data->copyDataBytes(0, result.values.size() * sizeof(float), result.values.data())) {
        return std::nullopt;
    }
    return result;
}

std::vector<SystemMessage> blocks(std::span<const int16_t> samples, const std::string& sessionID, uint64_t fromNS) {
    std::vector<SystemMessage> messages;
    // Ceiling division: 10000 samples make 3 messages of 4096, 4096 and 1808 samples.
    messages.reserve((samples.size() + maximumBlockSamples - 1) / maximumBlockSamples);
    std::vector<uint8_t> bytes;
    for (std::size_t first = 0; first < samples.size(); first += maximumBlockSamples) {
        const auto piece = samples.subspan(first, std::min(maximumBlockSamples, samples.size() - first));
        bytes.resize(piece.size() * 2);
        for (std::size_t i = 0; i < piece.size(); ++i) {
            // Two's complement, low byte first: -2 becomes 0xfffe, giving the bytes 0xfe, 0xff.
            const auto value = static_cast<uint16_t>(piece[i]);
            bytes[2 * i] = static_cast<uint8_t>(value & 0xff);
            bytes[2 * i + 1] = static_cast<uint8_t>(value >> 8);
        }
        // The level is computed per block, not over the whole span.
        const auto [rms, peak] = CaptureProcessor::level(piece);
        Schema block;
        block.sessionID = sessionID;
        // `first` counts samples from the span's start, so the second block starts 4096 ×
        // nanosecondsPerSample after fromNS. The time is sent as a decimal string.
        block.timestamp = std::to_string(fromNS + nanosecondsPerSample * first);
        block.samples = base64Encoded(bytes);
        block.rms = rms;
        block.peak = peak;
        // Blocks answer no request, so they carry no request id.
        messages.push_back({MessageType::captureBlock, std::move(block), std::nullopt});
    }
    return messages;
}

}  // namespace norvel2::CaptureSamples
