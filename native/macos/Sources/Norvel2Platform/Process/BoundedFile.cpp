/*
 * Opens the path without blocking, checks through the open descriptor that it is a regular file
 * within the byte bound, then reads it whole into a vector. Interrupted reads are retried, and the
 * descriptor is closed on every exit.
 */
#include "Norvel2Platform/Process/BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace norvel2 {

std::vector<unsigned char> readBoundedFile(const std::string& path, std::uint64_t maximumBytes,
                                           const std::string& kind) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    // Closes the descriptor when the function leaves, including through any throw below.
    struct FD {
        int fd;
        ~FD() { ::close(fd); }
    } owned{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) throw std::runtime_error("not a regular file: " + path);
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > maximumBytes) {
        throw std::runtime_error(kind + " larger than " + std::to_string(maximumBytes) + " bytes: " + path);
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot read " + path);
        if (n == 0) break;  // shortened meanwhile
        done += static_cast<std::size_t>(n);
    }
    // Trims to what was read if the file shrank after fstat. A file that grew is read only up to
    // its stat size, because the loop stops at bytes.size().
    bytes.resize(done);
    return bytes;
}

}  // namespace norvel2
