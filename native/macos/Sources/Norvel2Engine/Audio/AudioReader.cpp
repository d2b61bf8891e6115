#include "Norvel2Engine/Audio/AudioReader.h"

#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/RegularFile.h"
#include "Norvel2Platform/Audio/SpeechSampleRate.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>

namespace norvel2 {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void invalid() { throw EngineError(EngineError::invalidAudio); }

void stopIfCancelled(const Cancellation* cancellation) {
    if (cancellation && cancellation->isCancelled()) throw CancellationError();
}

uint32_t u32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

float sample(const unsigned char* p) { return static_cast<float>(static_cast<int16_t>(u16(p))) / 32768.0f; }

// Resolves every symbolic link of the part of the path that exists; the rest is kept as
// written, so a missing recording still reaches the read and fails there with its own error.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) invalid();
    fs::path result = fs::weakly_canonical(absolute, error);
    if (error) invalid();
    return result;
}

struct DataRange {
    uint64_t start = 0;
    uint64_t length = 0;
};

// Walks the chunks of a file of `length` bytes and returns its data chunk, or refuses the
// file. `bytesAt(offset, count)` gives `count` (at most 16) bytes at `offset`, valid until its
// next call; the walk never asks for bytes past `length` and never for a chunk's body other
// than a format chunk's fields, so a reader of a file only touches the headers.
template <class BytesAt>
DataRange recordingLayout(uint64_t length, BytesAt&& bytesAt) {
    if (length < 44) invalid();
    const unsigned char* head = bytesAt(0, 12);
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) invalid();
    if (static_cast<uint64_t>(u32(head + 4)) != length - 8) invalid();

    bool formatSeen = false;
    bool dataSeen = false;
    DataRange data;
    uint64_t offset = 12;
    while (length - offset >= 8) {
        const unsigned char* header = bytesAt(offset, 8);
        char id[4];
        std::memcpy(id, header, 4);
        const uint64_t size = u32(header + 4);
        const uint64_t body = offset + 8;
        if (length - body < size) invalid();
        if (std::memcmp(id, "fmt ", 4) == 0) {
            if (size < 16) invalid();
            const unsigned char* f = bytesAt(body, 16);
            if (u16(f) != 1 || u16(f + 2) != 1 || u32(f + 4) != speechSampleRate ||
                u32(f + 8) != 2 * speechSampleRate || u16(f + 12) != 2 || u16(f + 14) != 16) {
                invalid();
            }
            formatSeen = true;
        } else if (std::memcmp(id, "data", 4) == 0) {
            if (dataSeen) invalid();
            dataSeen = true;
            data = {body, size};
        }
        // A chunk of odd size is followed by a pad byte; past the end the walk stops and the
        // final length check below refuses the file.
        offset = body + size + (size % 2);
        if (offset > length) break;
    }
    if (!formatSeen || !dataSeen || data.length == 0 || data.length % 2 != 0 || offset != length) invalid();
    return data;
}

// Chunk headers read through a buffer, so a file of many small chunks costs few reads.
class HeaderWindow {
public:
    HeaderWindow(const RegularFile& file, const Cancellation* cancellation)
        // The walk never asks for bytes past the file's end, so a short file needs no more.
        : file_(file),
          cancellation_(cancellation),
          buffer_(static_cast<std::size_t>(std::min<uint64_t>(64 * 1024, file.size()))) {}

    const unsigned char* operator()(uint64_t offset, std::size_t count) {
        if (offset >= start_ && offset - start_ + count <= filled_) return buffer_.data() + (offset - start_);
        stopIfCancelled(cancellation_);
        start_ = offset;
        filled_ = file_.readAt(offset, buffer_.data(), buffer_.size());
        // Short only when the file shrank after it was opened: its header no longer holds.
        if (filled_ < count) invalid();
        return buffer_.data();
    }

private:
    const RegularFile& file_;
    const Cancellation* cancellation_;
    std::vector<unsigned char> buffer_;
    uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

}  // namespace

bool isUUIDString(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::vector<float> decodeRecording(const unsigned char* bytes, std::size_t length) {
    const DataRange data = recordingLayout(length, [bytes](uint64_t offset, std::size_t) { return bytes + offset; });
    std::vector<float> samples(static_cast<std::size_t>(data.length / 2));
    const unsigned char* p = bytes + data.start;
    for (std::size_t i = 0; i < samples.size(); ++i, p += 2) samples[i] = sample(p);
    return samples;
}

namespace {

// Converted block by block, so a cancel is seen within one block; the memory for all samples is
// taken before the first block, as the need of the recording was weighed.
std::vector<float> convertedSamples(const RegularFile& file, const DataRange& data, const Cancellation* cancellation) {
    constexpr std::size_t blockBytes = 1 << 20;
    std::vector<unsigned char> block(static_cast<std::size_t>(std::min<uint64_t>(blockBytes, data.length)));
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(data.length / 2));
    for (uint64_t done = 0; done < data.length;) {
        stopIfCancelled(cancellation);
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(block.size(), data.length - done));
        if (file.readAt(data.start + done, block.data(), want) != want) invalid();  // shrank meanwhile
        const std::size_t first = samples.size();
        samples.resize(first + want / 2);
        const unsigned char* p = block.data();
        for (std::size_t i = first; i < samples.size(); ++i, p += 2) samples[i] = sample(p);
        done += want;
    }
    stopIfCancelled(cancellation);
    return samples;
}

}  // namespace

std::vector<float> readRecording(const RegularFile& file, const Cancellation* cancellation) {
    return convertedSamples(file, recordingLayout(file.size(), HeaderWindow(file, cancellation)), cancellation);
}

CheckedRecording::CheckedRecording(std::unique_ptr<RegularFile> file, const Cancellation* cancellation)
    : file_(std::move(file)) {
    const DataRange data = recordingLayout(file_->size(), HeaderWindow(*file_, cancellation));
    dataStart_ = data.start;
    dataLength_ = data.length;
}

CheckedRecording::~CheckedRecording() = default;
CheckedRecording::CheckedRecording(CheckedRecording&&) noexcept = default;

std::vector<float> CheckedRecording::samples(const Cancellation* cancellation) const {
    return convertedSamples(*file_, DataRange{dataStart_, dataLength_}, cancellation);
}

std::vector<float> readAudio(const std::string& path, const fs::path& directory, const Cancellation* cancellation) {
    return checkRecording(path, directory, cancellation).samples(cancellation);
}

CheckedRecording checkRecording(const std::string& path, const fs::path& directory, const Cancellation* cancellation) {
    // The file system reads a path only up to its first NUL, so such a path would read a file
    // other than the one it names; no recording has a name like that.
    if (const auto nul = path.find('\0'); nul != std::string::npos) {
        throw fs::filesystem_error("cannot read file", fs::path(path.substr(0, nul)),
                                   std::error_code(EINVAL, std::generic_category()));
    }
    const fs::path received(path);
    const fs::path recording = resolved(received);
    const std::string receivedSession = received.parent_path().filename().string();

    const fs::path folder = resolved(directory);
    const fs::path session = recording.parent_path();
    if (session.parent_path() != folder) invalid();
    const std::string sessionName = session.filename().string();
    if (!isUUIDString(sessionName)) invalid();
    if (sessionName != receivedSession) invalid();
    if (recording.filename() != "audio.wav") invalid();

    // Opened from the audio folder by the names just checked, following no link: a session
    // folder or recording swapped for a link since the check is refused as the check refuses
    // a link, rather than followed out of the folder, so what is read is what was checked.
    std::unique_ptr<RegularFile> file;
    try {
        file = std::make_unique<RegularFile>(folder, std::vector<std::string>{sessionName, "audio.wav"});
    } catch (const fs::filesystem_error& error) {
        if (error.code().value() == ELOOP || error.code().value() == ENOTDIR) invalid();
        throw;
    }
    return CheckedRecording(std::move(file), cancellation);
}

}  // namespace norvel2
