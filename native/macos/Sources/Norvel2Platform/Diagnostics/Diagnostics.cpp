#include "Norvel2Platform/Diagnostics/Diagnostics.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "Norvel2Platform/Text/WellFormedUTF8.h"

namespace norvel2 {

namespace {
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
    while ((polled = ::poll(&ready, 1, 0)) < 0 && errno == EINTR) {}
    if (polled != 1 || (ready.revents & POLLOUT) == 0) return;
    char lineFeed = '\n';
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&lineFeed, 1}};
    while (::writev(descriptor, parts, 2) < 0 && errno == EINTR) {}
}

std::string diagnosticLineText(std::string_view text) {
    std::string line = repairUTF8(text);
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return line;
}

void reportCaughtError(std::string_view where, std::exception_ptr error) noexcept {
    try {
        std::string what = "unknown error";
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            // Not a std::exception: it has no text, and the line says "unknown error".
        }
        std::string line = "UNCAUGHT_ERROR:";
        line.append(where);
        line.push_back(':');
        line += diagnosticLineText(what);
        writeDiagnosticLine(line);
    } catch (...) {
        writeDiagnosticLine("UNCAUGHT_ERROR");
    }
}

}  // namespace norvel2
