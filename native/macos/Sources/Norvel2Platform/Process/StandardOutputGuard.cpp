/*
 * Takes fd 1 for frames once per process; the mutex and the static descriptor make later or
 * concurrent calls return the same copy.
 */
#include "Norvel2Platform/Process/StandardOutputGuard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace norvel2 {

int guardStandardOutput() {
    static std::mutex mutex;
    static int frames = -1;
    std::lock_guard<std::mutex> guard(mutex);
    if (frames >= 0) return frames;
    const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) throw std::system_error(errno, std::generic_category(), "duplicate standard output");
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        const int error = errno;
        ::close(copy);
        throw std::system_error(error, std::generic_category(), "redirect standard output");
    }
    // Set only on success; after a failure it stays -1, so a later call tries again.
    frames = copy;
    return frames;
}

}  // namespace norvel2
