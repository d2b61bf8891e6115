#include "Norvel2Contract/FrameReader.h"

#include <cerrno>
#include <string_view>
#include <system_error>

#include <poll.h>
#include <unistd.h>

#include "Norvel2Platform/Text/WellFormedUTF8.h"

namespace norvel2 {

namespace {

const char* describe(FrameError::Kind kind) {
    switch (kind) {
        case FrameError::Kind::tooLarge:
            return "frame too large";
        case FrameError::Kind::invalidUTF8:
            return "frame is not well-formed UTF-8";
    }
    return "frame error";
}

std::string finished(std::string frame) {
    if (!isWellFormedUTF8(frame)) {
        throw FrameError::invalidUTF8();
    }
    return frame;
}

}  // namespace

FrameError::FrameError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

FrameReader::FrameReader(int input, std::int64_t maximumBytes) : input_(input), maximumBytes_(maximumBytes) {}

std::optional<std::string> FrameReader::read() {
    std::string frame;
    const std::size_t limit = maximumBytes_ < 0 ? 0 : static_cast<std::size_t>(maximumBytes_);
    for (;;) {
        if (offset_ == filled_) {
            filled_ = readChunk();
            offset_ = 0;
            if (filled_ == 0) {
                if (frame.empty()) {
                    return std::nullopt;
                }
                return finished(std::move(frame));
            }
        }
        // Scan the rest of the chunk for the terminator and take the bytes before it at once;
        // the outcome is the same as consuming byte by byte.
        const std::string_view pending(buffer_.data(), filled_);
        const std::size_t newline = pending.find(terminator, offset_);
        const std::size_t stop = newline == std::string_view::npos ? filled_ : newline;
        const std::size_t available = stop - offset_;
        const std::size_t room = frame.size() >= limit ? 0 : limit - frame.size();
        if (available > room) {
            // The byte after the limit is not the terminator: fail now, without reading
            // the rest of the line.
            offset_ += room + 1;
            throw FrameError::tooLarge();
        }
        frame.append(pending.substr(offset_, available));
        offset_ = stop;
        if (newline != std::string_view::npos) {
            ++offset_;
            return finished(std::move(frame));
        }
    }
}

std::size_t FrameReader::readChunk() {
    for (;;) {
        const ssize_t n = ::read(input_, buffer_.data(), buffer_.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking description, shared with the parent, whose flags are not ours to
            // change: wait for input instead of taking "try again" for a broken stream.
            pollfd readable{.fd = input_, .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, -1) >= 0 || errno == EINTR) continue;
        }
        const int code = errno > 0 ? errno : EIO;
        throw std::system_error(code, std::generic_category(), "read");
    }
}

}  // namespace norvel2
