#pragma once

#include "Norvel2Engine/CheckedModelFile.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace norvel2 {

// The byte ranges (offset, length) of a model that a check skipped as numbers (weights,
// filters) rather than read as structure.
using SkippedRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A bounds-checked cursor for the model checks: every read fails (false) instead of running past
// the end. It reads the structure of a CheckedModelFile, which keeps what it read for the load,
// or bytes in memory (the fuzzers' and tests' models), noting skipped ranges in `skipped` when
// given. Either way it counts the bytes skipped as numbers: the library copies every one of them
// into memory of its own.
class ModelStructureReader {
public:
    explicit ModelStructureReader(CheckedModelFile& file) : file_(&file), size_(file.size()) {}
    explicit ModelStructureReader(std::span<const unsigned char> bytes, SkippedRanges* skipped = nullptr)
        : bytes_(bytes), size_(bytes.size()), skipped_(skipped) {}

    bool readInt(std::int32_t& value) { return readRaw(&value, sizeof value); }
    bool readUInt(std::uint32_t& value) { return readRaw(&value, sizeof value); }
    bool skip(std::uint64_t count) {
        if (remaining() < count) return false;
        if (skipped_ && count > 0) skipped_->emplace_back(position_, count);
        position_ += count;
        skippedBytes_ += count;
        return true;
    }
    bool readText(std::size_t count, std::string& text) {
        if (remaining() < count) return false;
        text.resize(count);
        return readRaw(text.data(), count);
    }
    std::uint64_t remaining() const { return size_ - position_; }
    // The bytes skipped so far.
    std::uint64_t skippedBytes() const { return skippedBytes_; }

private:
    bool readRaw(void* value, std::size_t count) {
        if (remaining() < count) return false;
        if (file_) {
            if (!file_->readStructure(position_, value, count)) return false;
        } else if (count > 0) {
            std::memcpy(value, bytes_.data() + position_, count);
        }
        position_ += count;
        return true;
    }

    CheckedModelFile* file_ = nullptr;
    std::span<const unsigned char> bytes_;
    std::uint64_t size_;
    SkippedRanges* skipped_ = nullptr;
    std::uint64_t position_ = 0;
    std::uint64_t skippedBytes_ = 0;
};

}  // namespace norvel2
