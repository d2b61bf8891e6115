/*
 * Reads newline-delimited JSON frames from a descriptor, keeping partial lines in a caller-owned
 * buffer across calls; takeFrame cuts one whole line out, and nextFrame polls and reads until
 * takeFrame succeeds.
 */
#include "FrameLines.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace norvel2::test {

std::optional<nlohmann::json> takeFrame(std::string& buffer) {
    const auto end = buffer.find('\n');
    if (end == std::string::npos) return std::nullopt;
    // A malformed line makes parse throw before the erase, so the bad line stays in the buffer.
    auto frame = nlohmann::json::parse(buffer.substr(0, end));
    buffer.erase(0, end + 1);
    return frame;
}

std::optional<nlohmann::json> nextFrame(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (auto frame = takeFrame(buffer)) return frame;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        // The remaining time is clamped to zero, so past the deadline poll only checks once;
        // timeout or error yields none.
        if (::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return std::nullopt;
        char chunk[65536];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // On end of file or a read error, any partial line stays in buffer.
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace norvel2::test
