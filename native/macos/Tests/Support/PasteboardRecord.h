#pragma once

// Reading the system helper's pasteboard record (NORVEL2_TEST_PASTEBOARD_RECORD): what its
// simulated pasteboard held, even after the helper has ended, however it ended.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvel2::test {

// A fresh path for a record (nothing exists there yet; the folder goes when this process ends).
std::string pasteboardRecordPath(const std::string& name);

class PasteboardRecord {
public:
    struct Line {
        std::string what;  // "start", "clear", "write", "setString" or "provide"
        int64_t changeCount = 0;
        std::optional<pid_t> writer;  // the last writer ("provide": none)
        bool own = false;             // the writer is the helper itself
        std::optional<pid_t> reader;  // "provide" only
        size_t items = 0;
        std::optional<std::string> text;  // the plain text (or, for "provide", the text handed over)
        bool lazy = false;                // the plain text is provided lazily
    };

    // The record as it is now; a missing file gives no lines, a cut last line is left out.
    static PasteboardRecord read(const std::filesystem::path& path);

    // Every line in order; the pasteboard changes are those whose `what` is not "provide".
    const std::vector<Line>& lines() const { return lines_; }
    // The last change, none when the record holds none.
    std::optional<Line> last() const;
    // The pasteboard's plain text at the end: the last change's text, or for a lazily provided
    // text the text it last handed to a reader while it was on the pasteboard. None when the
    // pasteboard ended empty, without plain text, with a lazy text nobody read, or nothing was
    // recorded.
    std::optional<std::string> textAtEnd() const;
    // The pasteboard ended with a lazily provided text (the dictated text still borrowed).
    bool lazyAtEnd() const;
    // The pasteboard ended with no items.
    bool emptyAtEnd() const;

private:
    std::vector<Line> lines_;
};

}  // namespace norvel2::test
