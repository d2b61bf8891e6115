#include "Norvel2Engine/Audio/AudioReader.h"

#include "Norvel2Engine/EngineError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace norvel2 {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void invalid() { throw EngineError(EngineError::invalidAudio); }

uint32_t u32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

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

[[noreturn]] void readFailure(const fs::path& path, int code) {
    throw fs::filesystem_error("cannot read recording", path, std::error_code(code, std::generic_category()));
}

std::vector<unsigned char> readWholeFile(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) readFailure(path, errno);
    struct FileCloser {
        int fd;
        ~FileCloser() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) readFailure(path, errno);
    if (!S_ISREG(info.st_mode)) readFailure(path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            readFailure(path, errno);
        }
        if (n == 0) break;  // shrank while reading: judge what is there
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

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
    if (length < 44) invalid();
    if (std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) invalid();
    if (static_cast<uint64_t>(u32(bytes + 4)) != static_cast<uint64_t>(length) - 8) invalid();

    bool formatSeen = false;
    bool dataSeen = false;
    std::size_t dataStart = 0;
    std::size_t dataEnd = 0;
    std::size_t offset = 12;
    while (length - offset >= 8) {
        const unsigned char* header = bytes + offset;
        const uint64_t size = u32(header + 4);
        const std::size_t body = offset + 8;
        if (length - body < size) invalid();
        if (std::memcmp(header, "fmt ", 4) == 0) {
            const unsigned char* f = bytes + body;
            if (size < 16 || u16(f) != 1 || u16(f + 2) != 1 || u32(f + 4) != 16000 || u32(f + 8) != 32000 ||
                u16(f + 12) != 2 || u16(f + 14) != 16) {
                invalid();
            }
            formatSeen = true;
        } else if (std::memcmp(header, "data", 4) == 0) {
            if (dataSeen) invalid();
            dataSeen = true;
            dataStart = body;
            dataEnd = body + static_cast<std::size_t>(size);
        }
        // A chunk of odd size is followed by a pad byte; past the end the walk stops and the
        // final length check below refuses the file.
        offset = body + static_cast<std::size_t>(size) + (size % 2);
        if (offset > length) break;
    }
    const std::size_t dataLength = dataEnd - dataStart;
    if (!formatSeen || !dataSeen || dataLength == 0 || dataLength % 2 != 0 || offset != length) invalid();

    std::vector<float> samples(dataLength / 2);
    const unsigned char* p = bytes + dataStart;
    for (std::size_t i = 0; i < samples.size(); ++i, p += 2) {
        samples[i] = static_cast<float>(static_cast<int16_t>(u16(p))) / 32768.0f;
    }
    return samples;
}

std::vector<float> readAudio(const std::string& path, const fs::path& directory) {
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

    const std::vector<unsigned char> bytes = readWholeFile(recording);
    return decodeRecording(bytes.data(), bytes.size());
}

}  // namespace norvel2
