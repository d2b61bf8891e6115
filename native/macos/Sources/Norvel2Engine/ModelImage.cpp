#include "Norvel2Engine/ModelImage.h"

#include "Norvel2Engine/RegularFile.h"

#include <sys/mman.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace norvel2 {

std::optional<std::vector<unsigned char>> readModelImage(const std::filesystem::path& file) {
    try {
        return RegularFile::read(file, std::numeric_limits<std::uint64_t>::max());
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
}

namespace {

// Pages handed over are given back in steps of this size.
constexpr std::size_t releaseStep = std::size_t{8} << 20;

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

MappedModelImage::MappedModelImage(const std::filesystem::path& file, std::uint64_t maximumBytes)
    : MappedModelImage(RegularFile(file), maximumBytes) {}

MappedModelImage::MappedModelImage(const RegularFile& opened, std::uint64_t maximumBytes) {
    if (opened.size() > maximumBytes || opened.size() > std::numeric_limits<std::size_t>::max()) {
        throw std::filesystem::filesystem_error("cannot read file", opened.path(),
                                                std::error_code(EFBIG, std::generic_category()));
    }
    size_ = static_cast<std::size_t>(opened.size());
    if (size_ == 0) return;
    // Private and read-only: nothing of ours can change the bytes once checked.
    void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, opened.descriptor(), 0);
    if (mapped == MAP_FAILED) {
        throw std::filesystem::filesystem_error("cannot map file", opened.path(),
                                                std::error_code(errno, std::generic_category()));
    }
    data_ = static_cast<const unsigned char*>(mapped);
    ::madvise(mapped, size_, MADV_SEQUENTIAL);
}

MappedModelImage::~MappedModelImage() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
}

std::size_t MappedModelImage::loaderRead(void* context, void* output, std::size_t count) {
    auto& image = *static_cast<MappedModelImage*>(context);
    const std::size_t available = image.size_ - image.position_;
    const std::size_t copied = std::min(count, available);
    if (copied > 0) std::memcpy(output, image.data_ + image.position_, copied);
    if (copied < count) {
        std::memset(static_cast<unsigned char*>(output) + copied, 0, count - copied);
        image.pastEnd_ = true;
    }
    image.position_ += copied;
    image.releaseReadPages();
    return count;
}

bool MappedModelImage::loaderEnd(void* context) { return static_cast<MappedModelImage*>(context)->pastEnd_; }

void MappedModelImage::loaderClose(void*) {}

// The library keeps its own copy of what it read, so those pages of the file need not stay
// resident beside it; they are read again from the file should anything touch them.
void MappedModelImage::releaseReadPages() {
    const std::size_t readPages = position_ / pageSize() * pageSize();
    if (readPages < released_ + releaseStep && position_ < size_) return;
    if (readPages > released_) {
        ::madvise(const_cast<unsigned char*>(data_) + released_, readPages - released_, MADV_DONTNEED);
        released_ = readPages;
    }
}

}  // namespace norvel2
