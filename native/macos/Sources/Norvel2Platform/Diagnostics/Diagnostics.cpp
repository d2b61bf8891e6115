#include "Norvel2Platform/Diagnostics/Diagnostics.h"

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

void drainDiagnosticLines(std::chrono::nanoseconds patience) noexcept {
    if (auto* route = installedRoute.load()) route->drain(patience);
}

void writeDiagnosticLine(std::string_view line) noexcept {
    if (auto* route = installedRoute.load()) {
        route->write(line);
        return;
    }
    try {
        std::string text(line);
        text.push_back('\n');
        const char* data = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(STDERR_FILENO, data, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            data += n;
            left -= static_cast<size_t>(n);
        }
    } catch (...) {
        // The line could not even be built (no memory): there is no channel left to report on.
    }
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
