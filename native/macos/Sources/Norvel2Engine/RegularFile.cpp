#include "Norvel2Engine/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

namespace norvel2 {

namespace fs = std::filesystem;

RegularFile::RegularFile(const fs::path& path) : path_(path) {
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) fail(errno);
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        const int code = errno;
        ::close(fd_);
        fail(code);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd_);
        fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    }
    // Reads of a regular file wait for the disk as usual.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    size_ = static_cast<std::uint64_t>(info.st_size);
}

RegularFile::~RegularFile() { ::close(fd_); }

void RegularFile::fail(int code) const {
    throw fs::filesystem_error("cannot read file", path_, std::error_code(code, std::generic_category()));
}

std::size_t RegularFile::readAt(std::uint64_t offset, void* buffer, std::size_t count) const {
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t n = ::pread(fd_, static_cast<unsigned char*>(buffer) + filled, count - filled,
                                  static_cast<off_t>(offset + filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

std::vector<unsigned char> RegularFile::readAll(std::uint64_t maximumBytes) const {
    if (size_ > maximumBytes) fail(EFBIG);
    std::vector<unsigned char> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(size_));
    } catch (const std::bad_alloc&) {
        fail(EFBIG);
    } catch (const std::length_error&) {
        fail(EFBIG);
    }
    // A file that shrank while being read is not the file that was opened; one that grew is
    // judged on the bytes it had then.
    if (readAt(0, bytes.data(), bytes.size()) != bytes.size()) fail(EIO);
    return bytes;
}

std::vector<unsigned char> RegularFile::read(const fs::path& path, std::uint64_t maximumBytes) {
    return RegularFile(path).readAll(maximumBytes);
}

}  // namespace norvel2
