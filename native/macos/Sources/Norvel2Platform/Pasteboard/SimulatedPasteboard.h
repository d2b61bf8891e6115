#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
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
// every read, on the reading thread: this process's reads, another application's reads
// (`readAsApplication`, on the test's thread) and the paste of a simulated application after
// Command-V (on the thread that delivered the key).
//
// Log lines (area "pasteboard"): "clear pid=P changeCount=N", "write pid=P changeCount=N",
// "setString pid=P changeCount=N" (P is the writer: this process or another application),
// "write refused", "setString refused", "read pid=P type=T", "provide type=T reader=P".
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
    // Fresh items refuse data, strings and providers for this type.
    void setItemsRefuseType(const std::string& type, bool refuses);
    // The pid of the last writer (this process's pid for our own writes).
    std::optional<pid_t> lastWriter() const;
    // Called after every change, with the new change count and `contents()`, under the
    // desktop's lock and on the changing thread, so a record it keeps is complete up to the
    // moment the process ends. It must not call into the desktop.
    using ChangeObserver = std::function<void(int64_t changeCount, const std::vector<ItemContent>& contents)>;
    void observeChanges(ChangeObserver observer);

private:
    class Item;
    friend class Item;

    void changedLocked(const char* what, pid_t by);
    std::optional<PasteboardData> readLocked(std::unique_lock<std::mutex>& lock, const std::string& type, pid_t reader);

    SimulatedDesktop& desktop_;
    int64_t changeCount_ = 1;
    std::vector<std::shared_ptr<Item>> items_;
    std::optional<pid_t> lastWriter_;
    bool refusesWrites_ = false;
    ChangeObserver observer_;
    std::set<std::string> refusedTypes_;
};

}  // namespace norvel2
