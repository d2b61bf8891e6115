#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Pasteboard/Pasteboard.h"

namespace norvel2 {

// The general pasteboard of the simulated desktop, shared by this process and the simulated
// applications. It starts empty with change count 1. Every change moves the count by one:
// `clearContents`, an accepted `writeObjects`, an accepted `setString`, and each change that a
// test makes as another application. A lazily provided type is asked from its provider on
// every read (only the first with `setKeepsProvidedData`), on the reading thread: this
// process's reads, another application's reads (`readAsApplication`, on the test's thread) and
// the paste of a simulated application after Command-V (on the thread that delivered the key).
//
// Log lines (area "pasteboard"): "clear pid=P changeCount=N", "write pid=P changeCount=N",
// "setString pid=P changeCount=N" (P is the writer: this process or another application),
// "write refused", "setString refused", "read pid=P type=T", "provide type=T reader=P".
//
// The change record (`recordChangesTo`) outlives the desktop: a file with one JSON object per
// line, each written with one write(2) while the change is made, so it is on disk before the
// changing call returns and survives a process that ends in any way. Fields:
//   "what": "start" (the state when recording began), "clear", "write", "setString", or
//           "provide" (a lazily provided text handed to a reader; the pasteboard is unchanged)
//   "changeCount": the change count after the change (for "provide": the one it was read at)
//   "writer": pid of the last writer, "own": whether that is this process (absent at a
//           "start" before any write); "reader": the reading pid of a "provide"
//   "items": how many items the pasteboard holds
//   "text": the plain text of the first item holding plain text (for "provide": the text handed
//           over), made valid UTF-8; "lazy": true instead when that text is provided lazily
// A pasteboard with no items has "items": 0 and no "text".
class SimulatedPasteboard final : public Pasteboard, public SimulatedDesktop::Component {
public:
    explicit SimulatedPasteboard(SimulatedDesktop& desktop);
    ~SimulatedPasteboard() override;

    int64_t changeCount() const override;
    std::vector<std::shared_ptr<PasteboardItem>> pasteboardItems() override;
    int64_t clearContents() override;
    bool writeObjects(const std::vector<std::shared_ptr<PasteboardItem>>& items) override;
    bool setString(const std::string& text, const std::string& type) override;
    std::optional<std::string> string(const std::string& type) override;
    std::shared_ptr<PasteboardItem> makeItem() override;

    // --- Scripting ---

    // One item as another application writes it: per type its data, or none for a type whose
    // data cannot be read.
    using ItemContent = std::vector<std::pair<std::string, std::optional<PasteboardData>>>;
    // Another application replaces the pasteboard's contents; answers the new change count.
    int64_t writeAsApplication(pid_t pid, const std::vector<ItemContent>& items);
    int64_t copyTextAsApplication(pid_t pid, const std::string& text);
    // Another application reads the first item holding `type`; lazily provided data is asked
    // from its provider on this thread.
    std::optional<PasteboardData> readAsApplication(pid_t pid, const std::string& type = PasteboardType::string);
    std::optional<std::string> readStringAsApplication(pid_t pid, const std::string& type = PasteboardType::string);
    // The types and the stored data of every item, without asking any provider (a lazily
    // provided type shows no data).
    std::vector<ItemContent> contents() const;
    // The pasteboard refuses `writeObjects` and `setString` (they answer false, change nothing).
    void setRefusesWrites(bool refuses);
    // An application that reads new items as soon as they are written (a clipboard manager):
    // after an accepted write by anyone else it reads the plain text, asking a lazy item's
    // provider, on the writing thread before the write returns; after the next such write only
    // (`once`) or after every one. None stops it.
    void readChanges(std::optional<pid_t> reader, bool once = false);
    // Data a provider hands over stays on its item, and later reads of that item get it without
    // asking the provider again, as the platform's pasteboard does. Off unless set: every read
    // asks.
    void setKeepsProvidedData(bool keeps);
    // Fresh items refuse data, strings and providers for this type.
    void setItemsRefuseType(const std::string& type, bool refuses);
    // The pid of the last writer (this process's pid for our own writes).
    std::optional<pid_t> lastWriter() const;
    // Appends every change from now on to a new file at `path` (see above), owner-only; throws
    // std::system_error when the file exists already or cannot be made. Once per desktop.
    void recordChangesTo(const std::string& path);

private:
    class Item;
    friend class Item;

    void changedLocked(const char* what, pid_t by);
    // One line of the change record, when one is kept.
    void recordLocked(const char* what);
    void recordProvidedLocked(pid_t reader, const PasteboardData& data);
    void writeRecordLineLocked(const std::string& line);
    // The change reader that reads after `writer`'s write, if any.
    std::optional<pid_t> changeReaderAfterLocked(pid_t writer);
    std::optional<PasteboardData> readLocked(std::unique_lock<std::mutex>& lock, const std::string& type, pid_t reader);

    SimulatedDesktop& desktop_;
    int64_t changeCount_ = 1;
    std::vector<std::shared_ptr<Item>> items_;
    std::optional<pid_t> lastWriter_;
    bool refusesWrites_ = false;
    std::set<std::string> refusedTypes_;
    int recordFile_ = -1;
    std::optional<pid_t> changeReader_;
    bool changeReaderOnce_ = false;
    bool keepsProvidedData_ = false;
};

}  // namespace norvel2
