/*
 * Sends diagnostic lines either through one process-wide route, kept in an atomic pointer so
 * writers need no lock, or straight to standard error only when it takes bytes now. Error lines
 * are built in the caller's buffer, so reporting allocates nothing.
 */
#include "Norvel2Platform/Diagnostics/Diagnostics.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <string>

#include "Norvel2Platform/Text/WellFormedUTF8.h"

namespace norvel2 {

namespace {
// This stays null until a route is set, and lines go to standard error until then.
std::atomic<DiagnosticLineRoute*> installedRoute{nullptr};
}  // namespace

void routeDiagnosticLines(DiagnosticLineRoute& route) noexcept { installedRoute.store(&route); }

void drainDiagnosticLines() noexcept {
    if (auto* route = installedRoute.load()) route->drainAtEnd();
}

void writeDiagnosticLine(std::string_view line) noexcept {
    if (auto* route = installedRoute.load()) {
        route->write(line);
        return;
    }
    writeLineIfTakenAtOnce(STDERR_FILENO, line);
}

void writeLineIfTakenAtOnce(int descriptor, std::string_view line) noexcept {
    pollfd ready{.fd = descriptor, .events = POLLOUT, .revents = 0};
    int polled;
    // A zero timeout only asks whether the descriptor is writable right now. An interrupted poll
    // is retried, while any other failure or a not-ready descriptor drops the line.
    while ((polled = ::poll(&ready, 1, 0)) < 0 && errno == EINTR) {}
    if (polled != 1 || (ready.revents & POLLOUT) == 0) return;
    char lineFeed = '\n';
    // The line and its line feed go out in one writev call, so no other thread's write can fall
    // between them.
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&lineFeed, 1}};
    while (::writev(descriptor, parts, 2) < 0 && errno == EINTR) {}
}

std::string diagnosticLineText(std::string_view text) {
    std::string line = repairUTF8(text);
    for (char& c : line) {
        // Control bytes and DEL become spaces, so an embedded line feed cannot start a new line.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return line;
}

std::string_view uncaughtErrorLine(std::span<char> buffer, std::string_view where,
                                   const std::exception_ptr& error) noexcept {
    std::string_view what = "terminate";
    if (error) {
        what = "unknown error";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            // Not a std::exception: it has no text.
        }
    }
    std::size_t length = 0;
    // Whole characters only: one that does not fit ends the line.
    auto append = [&](std::string_view bytes) {
        // Written as a subtraction because length never exceeds buffer.size(), so there is no
        // overflow.
        if (bytes.size() > buffer.size() - length) return false;
        std::copy(bytes.begin(), bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
        length += bytes.size();
        return true;
    };
    auto appendText = [&](std::string_view text) {
        for (std::size_t at = 0; at < text.size();) {
            const UTF8Scalar scalar = utf8ScalarAt(text, at);
            std::string_view piece = text.substr(at, scalar.length);
            if (!scalar.wellFormed) {
                piece = "\xEF\xBF\xBD";
            } else if (scalar.value < 0x20 || scalar.value == 0x7F) {
                piece = " ";
            }
            if (!append(piece)) return false;
            at += scalar.length;
        }
        return true;
    };
    // Each step runs only if the previous one fitted. With a 16-byte buffer and `where` set to
    // "ab", the 15-byte prefix and "a" fit but "b" does not, so the result is "UNCAUGHT_ERROR:a".
    if (append("UNCAUGHT_ERROR:") && appendText(where) && append(":")) appendText(what);
    return {buffer.data(), length};
}

void reportCaughtError(std::string_view where, std::exception_ptr error) noexcept {
    // The buffer is on the stack, so longer lines are cut at 1024 bytes.
    std::array<char, 1024> buffer;
    writeDiagnosticLine(uncaughtErrorLine(buffer, where, error));
}

}  // namespace norvel2
