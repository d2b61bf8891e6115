/*
 * Opens files for reading and keeps only regular ones: each constructor gets a descriptor, adopt
 * checks it with fstat and records its size and modification time, and the read methods then work
 * on that descriptor alone through pread. Every failure goes through fail, which throws a
 * filesystem_error naming path_.
 */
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

namespace {

// O_NONBLOCK keeps an open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
// device from becoming the process's controlling terminal.
constexpr int readFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

int openAt(int folder, const char* name, int flags) {
    int fd = -1;
    do {
        fd = ::openat(folder, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

RegularFile::RegularFile(const fs::path& path) : path_(path) {
    const int fd = openAt(AT_FDCWD, path.c_str(), readFlags);
    if (fd < 0) fail(errno);
    adopt(fd);
}

RegularFile::RegularFile(const fs::path& folder, const std::vector<std::string>& names) : path_(folder) {
    // path_ is joined before the names are checked, so every error, the invalid-name one included,
    // reports the full path.
    for (const std::string& name : names) path_ /= name;
    for (const std::string& name : names) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) fail(EINVAL);
    }
    if (names.empty()) fail(EINVAL);
    int at = openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) fail(errno);
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const int next = openAt(at, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is saved before close, which may overwrite it.
        const int code = errno;
        ::close(at);
        if (next < 0) fail(code);
        at = next;
    }
    const int fd = openAt(at, names.back().c_str(), readFlags | O_NOFOLLOW);
    const int code = errno;
    ::close(at);
    if (fd < 0) fail(code);
    adopt(fd);
}

void RegularFile::adopt(int fd) {
    fd_ = fd;
    struct stat info {};
    // The descriptor is closed before each throw here because a constructor that throws never runs
    // the destructor.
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
    // Clearing O_NONBLOCK is best effort; if F_GETFL fails, the flags are left as they were.
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    size_ = static_cast<std::uint64_t>(info.st_size);
    modifiedSeconds_ = info.st_mtim.tv_sec;
    modifiedNanoseconds_ = info.st_mtim.tv_nsec;
}

bool RegularFile::unchangedSinceOpen() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return false;
    return static_cast<std::uint64_t>(info.st_size) == size_ && info.st_mtim.tv_sec == modifiedSeconds_ &&
           info.st_mtim.tv_nsec == modifiedNanoseconds_;
}

RegularFile::~RegularFile() { ::close(fd_); }

void RegularFile::fail(int code) const {
    throw fs::filesystem_error("cannot read file", path_, std::error_code(code, std::generic_category()));
}

std::size_t RegularFile::readAt(std::uint64_t offset, void* buffer, std::size_t count) const {
    std::size_t filled = 0;
    while (filled < count) {
        // pread reads at an absolute offset without moving a file position; a short read loops for
        // the rest, so 100 bytes asked and 60 returned asks again for 40 at offset plus 60.
        const ssize_t n = ::pread(fd_, static_cast<unsigned char*>(buffer) + filled, count - filled,
                                  static_cast<off_t>(offset + filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        // Zero bytes means the end of the file, so fewer than count come back.
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

std::vector<unsigned char> RegularFile::readAll(std::uint64_t maximumBytes) const {
    // The size from the open is checked before any memory is reserved, so an oversized file costs
    // no allocation.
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
    // The temporary object's destructor closes the descriptor once readAll returns.
    return RegularFile(path).readAll(maximumBytes);
}

}  // namespace norvel2
