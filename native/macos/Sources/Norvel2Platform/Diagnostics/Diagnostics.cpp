#include "Norvel2Platform/Diagnostics/Diagnostics.h"

#include <unistd.h>
#include <cerrno>
#include <string>

namespace norvel2 {

void writeDiagnosticLine(std::string_view line) noexcept {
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
    } catch (...) {}
}

}  // namespace norvel2
