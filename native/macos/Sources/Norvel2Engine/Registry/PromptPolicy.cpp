/*
 * Keeps the stored set of model paths in one JSON file: read turns whatever lies at the path into
 * a set, and any fault gives an empty set instead of an error, while write replaces the file whole
 * with the bytes encode produces. Because encode walks a std::set, its output is sorted ascending
 * with no duplicates, so the same set always gives the same bytes.
 */
#include "Norvel2Engine/Registry/PromptPolicy.h"

#include "Norvel2Engine/RegularFile.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

namespace norvel2::PromptPolicy {

namespace fs = std::filesystem;

std::set<std::string> read(const fs::path& file) {
    // The file only lists model paths; anything it cannot be (a folder, a FIFO, a device, a
    // file far too large, unreadable bytes) is an empty list, and the helper starts as usual.
    // Its usual absence is answered without raising an error: the helper reads it at every start.
    struct stat info {};
    // Only a plain absence is answered here; any other lstat failure falls through to
    // RegularFile::read, whose throw the catch below turns into the same empty set.
    if (::lstat(file.c_str(), &info) != 0 && errno == ENOENT) return {};
    try {
        const std::vector<unsigned char> data = RegularFile::read(file, maximumFileBytes);
        // The non-throwing parse marks bad JSON as discarded instead of throwing; duplicate
        // strings in the array collapse into one entry of the set.
        const nlohmann::json json = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
        if (json.is_discarded() || !json.is_array()) return {};
        std::set<std::string> blocked;
        for (const auto& item : json) {
            // One entry that is not a string voids the whole list, not just that entry.
            if (!item.is_string()) return {};
            blocked.insert(item.get<std::string>());
        }
        return blocked;
    } catch (const std::exception&) {
        return {};
    }
}

std::string encode(const std::set<std::string>& blocked) {
    static const char* const hex = "0123456789abcdef";
    std::string out = "[";
    bool first = true;
    for (const std::string& key : blocked) {
        if (!first) out += ',';
        first = false;
        out += '"';
        for (const char ch : key) {
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '/':
                    out += "\\/";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += ch;
                    }
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

bool write(const fs::path& file, const std::set<std::string>& blocked) {
    const std::string data = encode(blocked);
    // The temporary lies in the target's own folder so the rename below stays on one file system
    // and swaps the file in a single step.
    std::string temporary = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // mkostemp creates the file readable by its owner only; this widens it to 0644 before any data
    // is written.
    bool ok = ::fchmod(fd, 0644) == 0;
    size_t written = 0;
    while (ok && written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
        } else {
            written += static_cast<size_t>(n);
        }
    }
    // The data is flushed before the rename so the bytes have reached the disk before the name
    // points at them.
    ok = ok && ::fsync(fd) == 0;
    // close is called even after an earlier failure, since it sits left of the &&, so the
    // descriptor is not leaked.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temporary.c_str(), file.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

}  // namespace norvel2::PromptPolicy
