#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace norvel2 {

// A whole model file read into memory, so it can be checked and then handed to the library
// as the very bytes that were checked. nullopt when the file cannot be read in full.
// whisper.cpp copies every tensor out of the image while loading, so the caller may release
// it as soon as the library returns.
std::optional<std::vector<unsigned char>> readModelImage(const std::filesystem::path& file);

// The byte ranges (offset, length) of a model image that a check skipped as numbers (weights,
// filters) rather than read as structure.
using SkippedRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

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
