/*
 * Creates a uniquely named folder under the system temporary path with mkdtemp and deletes it,
 * with all its contents, when the object is destroyed; copying is disabled so that only one object
 * ever removes the folder. Static helpers write and read whole files as raw bytes for tests that
 * work inside it.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvel2::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "norvel2-engine-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, which is why the writable buffer of
        // `pattern` is passed and then stored as the path.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        // Owner permissions are restored first so a folder whose permissions a test took away can
        // still be removed; errors are swallowed because a destructor must not throw.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    static void write(const std::filesystem::path& file, const std::string& bytes) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Both a failed open and a failed write leave the stream false, so either one throws with
        // the file's path.
        if (!out) throw std::runtime_error("write " + file.string());
    }

    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path path_;
};

}  // namespace norvel2::test
