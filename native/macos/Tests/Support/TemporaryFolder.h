#pragma once

// The one temporary folder of tests and benchmarks.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace norvel2::test {

// A fresh folder of its own under the system's temporary folder, named by mkdtemp so tests
// running side by side in parallel processes (and threads) never share one; removed with
// everything in it when the object goes, even where a test took permissions away inside it.
// The path is canonical, so it compares equal to what the code under test resolves.
class TemporaryFolder {
public:
    // `label` only makes a left-over folder recognisable ("norvel2-<label>-XXXXXX").
    explicit TemporaryFolder(std::string_view label = "test");
    ~TemporaryFolder();
    TemporaryFolder(TemporaryFolder&& other) noexcept;
    TemporaryFolder& operator=(TemporaryFolder&& other) noexcept;
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

    // Writes `bytes` to `file`, making the folders on the way; throws when the write fails.
    static void write(const std::filesystem::path& file, std::string_view bytes);
    // A file of `size` bytes that begins with `head` and holds a hole (zeros) after it, so a
    // huge file costs no disk; throws when it cannot be made.
    static void writeSparse(const std::filesystem::path& file, std::string_view head, uint64_t size);
    // The whole file; empty when it cannot be read.
    static std::string read(const std::filesystem::path& file);

private:
    void remove() noexcept;

    std::filesystem::path path_;
};

}  // namespace norvel2::test
