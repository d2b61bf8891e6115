/*
 * Opens the named file for appending and registers a simulated-pasteboard observer that turns each
 * change into one JSON line. For each change the observer writes the change count and scans the
 * items in order until one carries the plain string type. Only the first such item is used. It
 * contributes its bytes as "text", or "lazy": true when no bytes are present.
 */
#include "Norvel2Helper/TestPasteboardRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"

namespace norvel2 {

bool recordPasteboardChanges(SimulatedDesktop& desktop, const std::string& path) {
    // O_APPEND puts every write at the end of the file, O_CLOEXEC keeps the descriptor out of
    // child processes, and 0600 applies only when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The descriptor stays open for the rest of the process.
    desktop.componentRef<SimulatedPasteboard>().observeChanges(
        [fd](int64_t changeCount, const std::vector<SimulatedPasteboard::ItemContent>& contents) {
            nlohmann::json line = {{"changeCount", changeCount}};
            for (const auto& item : contents) {
                bool found = false;
                // The inner loop does not stop at a match, so if one item lists the string type
                // more than once the last entry decides the fields.
                for (const auto& [type, data] : item) {
                    if (type != PasteboardType::string) continue;
                    found = true;
                    if (data) {
                        line["text"] = std::string(data->begin(), data->end());
                    } else {
                        line["lazy"] = true;
                    }
                }
                if (found) break;
            }
            // An indent of -1 keeps the object on a single line, and the replace handler
            // substitutes invalid UTF-8 in the text instead of letting dump throw.
            const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
            [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
        });
    return true;
}

}  // namespace norvel2
