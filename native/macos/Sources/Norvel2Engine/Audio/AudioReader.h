#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace norvel2 {

class Cancellation;
class RegularFile;

// Reads a recording the main process wrote as <directory>/<session UUID>/audio.wav: 16 kHz,
// mono, 16-bit PCM, nothing else. Returns one float in [-1, 1) per sample.
//
// Throws EngineError(invalidAudio) when the file lies anywhere else or breaks the layout, and
// the file system's error (std::filesystem::filesystem_error) unchanged when the file cannot
// be read or is not a regular file (a path holding a NUL names no file: EINVAL). `path` may be
// relative to the working folder. The file read is the one the checks passed: it is opened from
// `directory` by the checked names without following links.
//
// Only the chunk headers are read before the layout is judged, so a file no recording can be
// (over 4 GiB, a header that does not match its size) is refused at once; the samples are then
// read in blocks, and a `cancellation` that is set stops the reading with CancellationError.
// readAudio is checkRecording followed by CheckedRecording::samples.
std::vector<float> readAudio(const std::string& path, const std::filesystem::path& directory,
                             const Cancellation* cancellation = nullptr);

// A recording whose place and layout passed readAudio's checks, its samples not read yet: what
// it holds is known before memory is taken for it.
class CheckedRecording {
public:
    // Checks the layout of the open file (only the chunk headers are read); throws as readAudio.
    explicit CheckedRecording(std::unique_ptr<RegularFile> file, const Cancellation* cancellation = nullptr);
    ~CheckedRecording();
    CheckedRecording(CheckedRecording&&) noexcept;

    std::size_t sampleCount() const { return static_cast<std::size_t>(dataLength_ / 2); }

    // The samples, read block by block into memory for exactly sampleCount() floats, taken at
    // once; throws as readAudio.
    std::vector<float> samples(const Cancellation* cancellation = nullptr) const;

private:
    std::unique_ptr<RegularFile> file_;
    std::uint64_t dataStart_ = 0;
    std::uint64_t dataLength_ = 0;
};

// readAudio's path checks and the layout check, without reading the samples.
CheckedRecording checkRecording(const std::string& path, const std::filesystem::path& directory,
                                const Cancellation* cancellation = nullptr);

// The layout checks and conversion alone, on an open file.
std::vector<float> readRecording(const RegularFile& file, const Cancellation* cancellation = nullptr);

// The layout checks and conversion alone, on a file's bytes.
std::vector<float> decodeRecording(const unsigned char* bytes, std::size_t length);

// True for the 36-character 8-4-4-4-12 hexadecimal form (either letter case).
bool isUUIDString(const std::string& text);

}  // namespace norvel2
