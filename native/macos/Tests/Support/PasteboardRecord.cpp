/*
 * Reads a record with one JSON object per line and answers questions about the pasteboard's final
 * state. "provide" lines are reads, not changes. `last` skips them, and `textAtEnd` uses them to
 * resolve a lazy text.
 */
#include "PasteboardRecord.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "TemporaryFolder.h"

namespace norvel2::test {

std::string pasteboardRecordPath(const std::string& name) {
    // One folder per process, made on first use; removing the name gives each caller a fresh path.
    static const TemporaryFolder folder("pasteboard-record");
    auto path = folder / name;
    std::filesystem::remove(path);
    return path.string();
}

PasteboardRecord PasteboardRecord::read(const std::filesystem::path& path) {
    PasteboardRecord record;
    std::ifstream file(path);
    std::string text;
    while (std::getline(file, text)) {
        // Parsing without exceptions makes a bad line a discarded value, which the check below
        // skips.
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("what")) continue;  // a line cut by the end of a process
        Line line;
        line.what = parsed["what"].get<std::string>();
        line.changeCount = parsed.value("changeCount", int64_t{0});
        if (parsed.contains("writer")) line.writer = parsed["writer"].get<pid_t>();
        line.own = parsed.value("own", false);
        if (parsed.contains("reader")) line.reader = parsed["reader"].get<pid_t>();
        line.items = parsed.value("items", size_t{0});
        if (parsed.contains("text")) line.text = parsed["text"].get<std::string>();
        line.lazy = parsed.value("lazy", false);
        record.lines_.push_back(std::move(line));
    }
    return record;
}

std::optional<PasteboardRecord::Line> PasteboardRecord::last() const {
    for (auto line = lines_.rbegin(); line != lines_.rend(); ++line) {
        // A "provide" line is a read of the pasteboard, so it never counts as a change.
        if (line->what != "provide") return *line;
    }
    return std::nullopt;
}

std::optional<std::string> PasteboardRecord::textAtEnd() const {
    const auto end = last();
    if (!end) return std::nullopt;
    if (!end->lazy) return end->text;
    std::optional<std::string> provided;
    for (const auto& line : lines_) {
        // Only reads of this change count, and a later one overwrites an earlier one. With change
        // 7 lazy and provides "a" then "b", the result is "b".
        if (line.what == "provide" && line.changeCount == end->changeCount) provided = line.text;
    }
    return provided;
}

bool PasteboardRecord::lazyAtEnd() const {
    const auto end = last();
    return end && end->lazy;
}

bool PasteboardRecord::emptyAtEnd() const {
    const auto end = last();
    // No recorded change gives false.
    return end && end->items == 0;
}

}  // namespace norvel2::test
