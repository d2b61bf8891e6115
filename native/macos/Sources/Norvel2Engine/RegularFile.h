#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace norvel2 {

// A file from outside the helper (a recording, a model, the prompt policy) opened for reading
// only when it is a regular file. The open never blocks, so a FIFO or a device at the path
// cannot hold the calling thread, and the kind and size are taken from the open descriptor,
// so a file swapped in after a check cannot slip past it.
//
// Every failure is a std::filesystem::filesystem_error carrying the system's error code (a
// folder gives EISDIR, any other file that is not regular EINVAL). Not thread-safe.
class RegularFile {
public:
    explicit RegularFile(const std::filesystem::path& path);
    // Opens the file reached from `folder` through `names` (one name each, no separators)
    // without following a link anywhere after `folder`, so what is opened is what lies at those
    // names now, whatever was checked there before: a link as the last name fails with ELOOP,
    // and a name on the way that is no folder (a link to one included) with ENOTDIR.
    RegularFile(const std::filesystem::path& folder, const std::vector<std::string>& names);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // The size when the file was opened.
    std::uint64_t size() const { return size_; }

    const std::filesystem::path& path() const { return path_; }

    // False once the file's size or modification time differs from what they were at the open:
    // it was written, cut or grown since (on a file system with a coarse clock, a write within
    // the same tick as the one before it leaves the time as it was).
    bool unchangedSinceOpen() const;

    // Reads up to `count` bytes at `offset`; fewer only at the end of the file.
    std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t count) const;

    // The file's bytes up to its size at the open. Throws (EFBIG) when that is more than
    // `maximumBytes` or memory for it cannot be had, and (EIO) when it shrank meanwhile.
    std::vector<unsigned char> readAll(std::uint64_t maximumBytes) const;

    // Reads the whole file at `path`; see readAll.
    static std::vector<unsigned char> read(const std::filesystem::path& path, std::uint64_t maximumBytes);

private:
    [[noreturn]] void fail(int code) const;
    // Takes over the descriptor just opened and refuses anything but a regular file.
    void adopt(int fd);

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::int64_t modifiedSeconds_ = 0;
    long modifiedNanoseconds_ = 0;
};

}  // namespace norvel2
