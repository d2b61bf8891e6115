#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace norvel2 {

class RegularFile;

// A whole model file read into memory, so it can be checked and then handed to the library
// as the very bytes that were checked. nullopt when the file cannot be read in full.
// whisper.cpp copies every tensor out of the image while loading, so the caller may release
// it as soon as the library returns.
std::optional<std::vector<unsigned char>> readModelImage(const std::filesystem::path& file);

// The byte ranges (offset, length) of a model image that a check skipped as numbers (weights,
// filters) rather than read as structure.
using SkippedRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A model file mapped read-only, so it can be checked where it lies and then handed to the
// library through its loader callbacks: a load then holds the weights once, in the library,
// instead of a whole copy of the file beside them. Pages already handed over are given back as
// the load goes on. The file is opened as RegularFile opens it (regular files only, judged on the
// descriptor). Not thread-safe.
class MappedModelImage {
public:
    // Throws std::filesystem::filesystem_error (EFBIG beyond maximumBytes).
    explicit MappedModelImage(const std::filesystem::path& file,
                              std::uint64_t maximumBytes = std::numeric_limits<std::uint64_t>::max());
    // Maps a file already open; the mapping outlives the descriptor.
    explicit MappedModelImage(const RegularFile& file,
                              std::uint64_t maximumBytes = std::numeric_limits<std::uint64_t>::max());
    ~MappedModelImage();
    MappedModelImage(const MappedModelImage&) = delete;
    MappedModelImage& operator=(const MappedModelImage&) = delete;

    std::span<const unsigned char> bytes() const { return {data_, size_}; }

    // The library's loader callbacks (whisper.cpp's and the Parakeet library's have this shape),
    // with this image as their context: reads go on from where the last one ended; a read past
    // the end is filled with zeros and makes loaderEnd true, as the libraries expect of a file.
    static std::size_t loaderRead(void* image, void* output, std::size_t count);
    static bool loaderEnd(void* image);
    static void loaderClose(void* image);

private:
    void releaseReadPages();

    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t position_ = 0;
    std::size_t released_ = 0;
    bool pastEnd_ = false;
};

// A bounds-checked cursor over a model image for the format checks: every read fails (false)
// instead of running past the end. Skipped ranges are noted in `skipped` when given.
class ModelImageReader {
public:
    explicit ModelImageReader(std::span<const unsigned char> image, SkippedRanges* skipped = nullptr)
        : image_(image), skipped_(skipped) {}

    bool readInt(std::int32_t& value) { return readRaw(&value, sizeof value); }
    bool readUInt(std::uint32_t& value) { return readRaw(&value, sizeof value); }
    bool skip(std::uint64_t bytes) {
        if (remaining() < bytes) return false;
        if (skipped_ && bytes > 0) skipped_->emplace_back(position_, bytes);
        position_ += static_cast<std::size_t>(bytes);
        return true;
    }
    bool readText(std::size_t bytes, std::string& text) {
        if (remaining() < bytes) return false;
        text.assign(reinterpret_cast<const char*>(image_.data() + position_), bytes);
        position_ += bytes;
        return true;
    }
    std::uint64_t remaining() const { return image_.size() - position_; }

private:
    bool readRaw(void* value, std::size_t size) {
        if (remaining() < size) return false;
        std::memcpy(value, image_.data() + position_, size);
        position_ += size;
        return true;
    }

    std::span<const unsigned char> image_;
    SkippedRanges* skipped_;
    std::size_t position_ = 0;
};

}  // namespace norvel2
