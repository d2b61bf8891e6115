/*
 * Reads a model file in two phases, using one descriptor and the size taken when it was opened.
 * readStructure serves the check in forward order through a read-ahead buffer and copies each byte
 * it returns into structure_, with pieces_ mapping file ranges to those bytes. The loader
 * callbacks then walk the file from position_. They take kept bytes from structure_ and the rest
 * from the file, zero-filling anything short and recording that in readShort_ for changed().
 */
#include "Norvel2Engine/CheckedModelFile.h"

#include "Norvel2Engine/RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace norvel2 {

namespace {

// Large enough for a vocabulary's short entries to come many to a read, small enough that the
// read-ahead past a tensor's header into its weights costs little.
constexpr std::size_t readAheadBytes = 16 * 1024;

}  // namespace

// The size is taken once, and all later reads are bounded by it. A file above maximumBytes fails
// with EFBIG.
CheckedModelFile::CheckedModelFile(const std::filesystem::path& file, std::uint64_t maximumBytes)
    : file_(std::make_unique<RegularFile>(file)), size_(file_->size()), buffer_(readAheadBytes) {
    if (size_ > maximumBytes) {
        throw std::filesystem::filesystem_error("cannot read file", file,
                                                std::error_code(EFBIG, std::generic_category()));
    }
}

CheckedModelFile::~CheckedModelFile() = default;

std::uint64_t CheckedModelFile::size() const { return size_; }

bool CheckedModelFile::readStructure(std::uint64_t offset, void* output, std::size_t count) {
    if (count == 0) return true;
    // Reads may not start before the last kept piece ends, which keeps pieces_ sorted. The test
    // count > size_ - offset avoids overflow: size 100, offset 90 and count 20 give 20 > 10, so
    // the read is refused.
    const std::uint64_t keptEnd = pieces_.empty() ? 0 : pieces_.back().offset + pieces_.back().length;
    if (offset < keptEnd || offset > size_ || count > size_ - offset) return false;
    auto* out = static_cast<unsigned char*>(output);
    try {
        if (count > buffer_.size()) {
            if (file_->readAt(offset, out, count) != count) {
                readShort_ = true;
                return false;
            }
        } else {
            // Refill unless the range lies inside the buffered window. The fill stops at the size,
            // so a size of 20000 at offset 10000 reads 10000 bytes rather than 16384.
            if (offset < bufferOffset_ || offset + count > bufferOffset_ + bufferLength_) {
                const auto fill = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size_ - offset));
                bufferOffset_ = offset;
                bufferLength_ = file_->readAt(offset, buffer_.data(), fill);
                if (bufferLength_ < count) {
                    readShort_ = true;
                    return false;
                }
            }
            std::memcpy(out, buffer_.data() + (offset - bufferOffset_), count);
        }
    } catch (const std::filesystem::filesystem_error&) {
        readShort_ = true;
        return false;
    }
    keep(offset, out, count);
    return true;
}

void CheckedModelFile::keep(std::uint64_t offset, const unsigned char* bytes, std::size_t count) {
    // A read that starts where the last piece ends extends that piece rather than adding a new
    // one.
    if (!pieces_.empty() && pieces_.back().offset + pieces_.back().length == offset) {
        pieces_.back().length += count;
    } else {
        pieces_.push_back({offset, count, structure_.size()});
    }
    structure_.insert(structure_.end(), bytes, bytes + count);
}

std::span<const unsigned char> CheckedModelFile::leadingStructure() const {
    // Empty unless the check began at offset 0; only the first contiguous run is returned.
    if (pieces_.empty() || pieces_.front().offset != 0) return {};
    return {structure_.data(), static_cast<std::size_t>(pieces_.front().length)};
}

void CheckedModelFile::readNumbers(std::uint64_t offset, unsigned char* output, std::size_t count) {
    std::size_t got = 0;
    try {
        got = file_->readAt(offset, output, count);
    } catch (const std::filesystem::filesystem_error&) {
        got = 0;
    }
    if (got < count) {
        std::memset(output + got, 0, count - got);
        readShort_ = true;
    }
}

std::size_t CheckedModelFile::loaderRead(void* context, void* output, std::size_t count) {
    auto& file = *static_cast<CheckedModelFile*>(context);
    auto* out = static_cast<unsigned char*>(output);
    std::size_t done = 0;
    while (done < count) {
        const std::uint64_t at = file.position_;
        if (at >= file.size_) {
            std::memset(out + done, 0, count - done);
            file.pastEnd_ = true;
            break;
        }
        // The first piece of structure that ends after `at`: it holds `at`, or numbers come first.
        const auto piece = std::partition_point(file.pieces_.begin(), file.pieces_.end(),
                                                [at](const Piece& p) { return p.offset + p.length <= at; });
        const std::uint64_t wanted = count - done;
        std::size_t n = 0;
        // For a piece at 0 of length 100, position 90 and 30 bytes wanted, 10 bytes come from
        // structure_ and the next pass continues at 100.
        if (piece != file.pieces_.end() && piece->offset <= at) {
            n = static_cast<std::size_t>(std::min(wanted, piece->offset + piece->length - at));
            std::memcpy(out + done, file.structure_.data() + piece->at + (at - piece->offset), n);
        } else {
            // File reads stop at the next piece or at the size, so kept structure is never reread
            // from the file.
            const std::uint64_t end = piece != file.pieces_.end() ? piece->offset : file.size_;
            n = static_cast<std::size_t>(std::min(wanted, end - at));
            file.readNumbers(at, out + done, n);
        }
        done += n;
        file.position_ += n;
    }
    // Always the full count, as any shortfall was zero-filled.
    return count;
}

bool CheckedModelFile::loaderEnd(void* context) { return static_cast<CheckedModelFile*>(context)->pastEnd_; }

void CheckedModelFile::loaderClose(void*) {}

bool CheckedModelFile::changed() const { return readShort_ || !file_->unchangedSinceOpen(); }

}  // namespace norvel2
