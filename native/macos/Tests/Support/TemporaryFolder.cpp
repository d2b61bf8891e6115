/*
 * Creates a uniquely named folder with mkdtemp, keeps its canonical path, and removes the whole
 * tree when the owner is destroyed or assigned over. Moves hand the path over and clear the
 * source, so only one object removes a given folder. The static helpers write, write sparse and
 * read single files anywhere, creating parent folders as needed.
 */
#include "TemporaryFolder.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace norvel2::test {

namespace {

// Removes `path` and everything below it, giving the owner back the rights a test took away.
// Symbolic links are removed, never followed, so nothing outside the folder is touched.
void removeTree(const std::filesystem::path& path) noexcept {
    namespace fs = std::filesystem;
    std::error_code error;
    // symlink_status does not follow a link; an error, such as the path being gone, leaves nothing
    // to do.
    const auto status = fs::symlink_status(path, error);
    if (error) return;
    if (fs::is_directory(status)) {
        // Owner rights are added first, since a directory without read or search rights can be
        // neither listed nor emptied.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
        // Iteration stops at the first error; whatever is left then makes the removal below fail
        // quietly.
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
            removeTree(it->path());
    }
    fs::remove(path, error);
}

}  // namespace

TemporaryFolder::TemporaryFolder(std::string_view label) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("norvel2-" + std::string(label) + "-XXXXXX")).string();
    // mkdtemp replaces "XXXXXX" in place, so `pattern` then holds the created name.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    // Canonical resolves a temporary folder reached through a symbolic link.
    path_ = std::filesystem::canonical(pattern);
}

TemporaryFolder::~TemporaryFolder() { remove(); }

TemporaryFolder::TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::move(other.path_)) {
    // A cleared path makes the moved-from destructor remove nothing.
    other.path_.clear();
}

TemporaryFolder& TemporaryFolder::operator=(TemporaryFolder&& other) noexcept {
    if (this != &other) {
        // The folder held so far is removed before the other one is taken.
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

void TemporaryFolder::remove() noexcept {
    if (!path_.empty()) removeTree(path_);
}

void TemporaryFolder::write(const std::filesystem::path& file, std::string_view bytes) {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream failed, so this catches it.
    if (!out) throw std::runtime_error("write " + file.string());
}

void TemporaryFolder::writeSparse(const std::filesystem::path& file, std::string_view head, uint64_t size) {
    write(file, head);
    std::error_code error;
    // resize_file pads with zeros, or truncates when `size` is below the head's length: a 44-byte
    // head and size 10 leave 10 bytes.
    std::filesystem::resize_file(file, size, error);
    if (error) throw std::system_error(error, "resize " + file.string());
}

std::string TemporaryFolder::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // An unopened stream yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace norvel2::test
