#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace norvel2::test {

// Points file descriptor 2 at a temporary file for the lifetime of the object, so a test can
// read the diagnostic lines a piece of code wrote.
class StandardErrorCapture {
public:
    StandardErrorCapture() {
        file_ = std::tmpfile();
        if (!file_) throw std::runtime_error("tmpfile");
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StandardErrorCapture() {
        restore();
        std::fclose(file_);
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    // Everything written so far.
    std::string text() const {
        std::string out;
        char buffer[4096];
        off_t offset = 0;
        for (;;) {
            ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, offset);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
        return out;
    }

    // How many whole lines equal line.
    size_t count(const std::string& line) const {
        const std::string all = text();
        size_t found = 0;
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            if (all.compare(start, end - start, line) == 0) ++found;
            start = end + 1;
        }
        return found;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    FILE* file_ = nullptr;
    int saved_ = -1;
};

}  // namespace norvel2::test
