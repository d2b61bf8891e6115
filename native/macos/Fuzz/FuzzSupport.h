// What the fuzz targets over outside files share: a fault report that stops the run, and the
// fuzzer's bytes as a file the readers open by path.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace norvel2::fuzz {

[[noreturn]] inline void fault(const char* target, const std::string& what) {
    std::fprintf(stderr, "%s fuzzer: %s\n", target, what.c_str());
    std::abort();
}

inline void replaceContents(int fd, const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = ::pwrite(fd, data + written, size - written, static_cast<off_t>(written));
        if (n <= 0) std::abort();
        written += static_cast<std::size_t>(n);
    }
}

// The input as a regular file in memory, at /proc/self/fd/<n>. One file serves every input,
// rewritten in place: creating and closing a file per input cost more than the reading it feeds.
// Each call replaces what the previous one wrote.
inline const std::filesystem::path& memoryFile(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    static const std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0) std::abort();
    replaceContents(fd, data, size);
    return path;
}

// A folder of this process for readers that take a folder and a fixed file name in it.
inline const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path folder = [] {
        const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        std::filesystem::path path = base / ("norvel2-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

// Puts the input in the scratch folder under `name`; the file stays open and is rewritten in
// place for the next input (one target writes one name).
inline void writeScratchFile(const char* name, const std::uint8_t* data, std::size_t size) {
    static const int fd = ::open((scratchFolder() / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    replaceContents(fd, data, size);
}

}  // namespace norvel2::fuzz
