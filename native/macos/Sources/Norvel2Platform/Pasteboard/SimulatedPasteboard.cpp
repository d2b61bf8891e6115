/*
 * Implements the general pasteboard of the simulated desktop: items that hold data or lazy
 * providers per type, a change count, other applications writing and reading under their own pids,
 * and an optional JSON-lines record of every change. All state, including each item's entries and
 * pending provider answers, is guarded by the desktop mutex. A read that reaches a provider drops
 * the lock while the provider runs, and the provider's `setString` or `setData` on that same
 * thread is captured in `pending_` and handed back to the read. Each change goes through
 * `changedLocked`, which bumps the count, logs and records. Once the lock is released, a
 * configured change reader may read the new content as that application, which can call lazy
 * providers.
 */
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <system_error>
#include <thread>

#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"

namespace norvel2 {

// Guarded by the desktop's mutex like the rest of the pasteboard. An item may outlive the
// desktop in a client's hands; it then answers nothing and refuses everything.
class SimulatedPasteboard::Item final : public PasteboardItem {
public:
    explicit Item(SimulatedPasteboard& board) : desktop_(board.desktop_.weak_from_this()), board_(board) {}

    std::vector<std::string> types() const override {
        // Each call first checks that the desktop is still alive, and the locked pointer keeps it
        // alive until the call returns; `board_` is touched only after that check.
        auto desktop = desktop_.lock();
        if (!desktop) return {};
        std::lock_guard<std::mutex> guard(board_.desktop_.mutex());
        std::vector<std::string> names;
        for (const auto& entry : entries_) names.push_back(entry.type);
        return names;
    }

    std::optional<PasteboardData> data(const std::string& type) override {
        auto desktop = desktop_.lock();
        if (!desktop) return std::nullopt;
        std::unique_lock<std::mutex> lock(board_.desktop_.mutex());
        // Reads made through an item are always attributed to this process's pid.
        pid_t reader = board_.desktop_.componentRef<SimulatedApplications>().ownPidLocked();
        return dataLocked(lock, type, reader);
    }

    bool setData(const PasteboardData& data, const std::string& type) override {
        auto desktop = desktop_.lock();
        if (!desktop) return false;
        std::lock_guard<std::mutex> guard(board_.desktop_.mutex());
        return setLocked(data, type);
    }

    bool setString(const std::string& text, const std::string& type) override {
        auto desktop = desktop_.lock();
        if (!desktop) return false;
        std::lock_guard<std::mutex> guard(board_.desktop_.mutex());
        return setLocked(PasteboardData(text.begin(), text.end()), type);
    }

    bool setDataProvider(std::shared_ptr<PasteboardItemDataProvider> provider,
                         const std::vector<std::string>& types) override {
        auto desktop = desktop_.lock();
        if (!desktop) return false;
        std::lock_guard<std::mutex> guard(board_.desktop_.mutex());
        // All types are checked before any entry changes, so a refusal leaves the item as it was.
        if (!provider) return false;
        for (const auto& type : types) {
            if (board_.refusedTypes_.count(type) != 0) return false;
        }
        for (const auto& type : types) {
            Entry& entry = entryLocked(type);
            // The stored data is dropped so the provider answers the reads; a later `setData` for
            // the type removes the provider again.
            entry.data.reset();
            entry.provider = provider;
        }
        return true;
    }

    // Reads `type`; asks a provider outside the lock, on this thread.
    std::optional<PasteboardData> dataLocked(std::unique_lock<std::mutex>& lock, const std::string& type,
                                             pid_t reader) {
        // An item that was written and has since been cleared or replaced answers nothing; a
        // fresh, unwritten item still answers its stored data.
        if (written_ && !onBoard_) return std::nullopt;
        Entry* entry = findLocked(type);
        if (entry == nullptr) return std::nullopt;
        if (!entry->provider) return entry->data;
        // A lazy type of an item not on the pasteboard answers none and never asks the provider.
        if (!onBoard_) return std::nullopt;
        auto provider = entry->provider;
        // The key is the thread and the type, so only the provider's own set on this reading
        // thread for this type is captured, and reads on other threads keep separate slots.
        auto key = std::make_pair(std::this_thread::get_id(), type);
        pending_[key] = std::nullopt;
        board_.desktop_.log("pasteboard", "provide type=" + type + " reader=" + std::to_string(reader));
        // The provider calls back into the item's setters, which take the lock; holding the
        // non-recursive mutex here would deadlock.
        lock.unlock();
        provider->provideData(board_, *this, type);
        lock.lock();
        // If the provider set nothing, the slot still holds none and the read answers none.
        auto result = pending_[key];
        pending_.erase(key);
        // `onBoard_` is checked again because the pasteboard may have changed while the lock was
        // released; the data is then returned but neither recorded nor kept.
        if (result && onBoard_) {
            board_.recordProvidedLocked(reader, *result);
            Entry* kept = findLocked(type);
            // The data is kept only if the entry still has the same provider, so a provider
            // installed in the meantime is not overwritten; once kept, later reads use the stored
            // data and do not ask again.
            if (board_.keepsProvidedData_ && kept != nullptr && kept->provider == provider) {
                kept->data = result;
                kept->provider.reset();
            }
        }
        return result;
    }

    void writtenLocked() {
        // `written_` never goes back to false, which is how `writeObjects` rejects an item written
        // before.
        written_ = true;
        onBoard_ = true;
    }
    void detachLocked() { onBoard_ = false; }
    bool writtenOnceLocked() const { return written_; }
    bool hasTypeLocked(const std::string& type) { return findLocked(type) != nullptr; }
    // The stored data of `type` and whether a provider answers it instead.
    std::pair<std::optional<PasteboardData>, bool> storedLocked(const std::string& type) {
        Entry* entry = findLocked(type);
        if (entry == nullptr) return {std::nullopt, false};
        if (entry->provider) return {std::nullopt, true};
        return {entry->data, false};
    }

    // Lazy types appear with no data, so listing contents never calls a provider.
    ItemContent contentLocked() const {
        ItemContent content;
        for (const auto& entry : entries_) content.emplace_back(entry.type, entry.provider ? std::nullopt : entry.data);
        return content;
    }

    void fillLocked(const ItemContent& content) {
        // New types are appended and the listed types get the given data; other types keep theirs.
        for (const auto& [type, data] : content) entryLocked(type).data = data;
    }

private:
    struct Entry {
        std::string type;
        std::optional<PasteboardData> data;
        std::shared_ptr<PasteboardItemDataProvider> provider;
    };

    Entry* findLocked(const std::string& type) {
        for (auto& entry : entries_) {
            if (entry.type == type) return &entry;
        }
        return nullptr;
    }

    // Entries keep the order in which their types were first set, which is the order `types`
    // reports.
    Entry& entryLocked(const std::string& type) {
        if (Entry* entry = findLocked(type)) return *entry;
        entries_.push_back(Entry{type, std::nullopt, nullptr});
        return entries_.back();
    }

    bool setLocked(PasteboardData data, const std::string& type) {
        // Refusal is checked before the pending slot, so a provider cannot hand over a refused
        // type either.
        if (board_.refusedTypes_.count(type) != 0) return false;
        // A provider answering a read on this thread hands its data to that read.
        auto pending = pending_.find(std::make_pair(std::this_thread::get_id(), type));
        if (pending != pending_.end()) {
            // Captured data goes to the waiting read, not into the entry.
            pending->second = std::move(data);
            return true;
        }
        Entry& entry = entryLocked(type);
        entry.provider.reset();
        entry.data = std::move(data);
        return true;
    }

    std::weak_ptr<SimulatedDesktop> desktop_;
    SimulatedPasteboard& board_;
    std::vector<Entry> entries_;
    bool written_ = false;
    bool onBoard_ = false;
    // One slot per reading thread and type while that read's provider runs.
    std::map<std::pair<std::thread::id, std::string>, std::optional<PasteboardData>> pending_;
};

namespace {

// A JSON string literal of valid UTF-8 text.
std::string recordString(const PasteboardData& data) {
    const std::string text = repairUTF8(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

SimulatedPasteboard::SimulatedPasteboard(SimulatedDesktop& desktop) : desktop_(desktop) {}
SimulatedPasteboard::~SimulatedPasteboard() {
    // The record file belongs to the pasteboard and is closed with it.
    if (recordFile_ >= 0) ::close(recordFile_);
}

void SimulatedPasteboard::changedLocked(const char* what, pid_t by) {
    ++changeCount_;
    // Every change records the changing pid as the last writer, whether it is this process or
    // another application.
    lastWriter_ = by;
    desktop_.log("pasteboard",
                 std::string(what) + " pid=" + std::to_string(by) + " changeCount=" + std::to_string(changeCount_));
    recordLocked(what);
}

void SimulatedPasteboard::recordLocked(const char* what) {
    if (recordFile_ < 0) return;
    // For example, an outside write gives
    // {"what":"write","changeCount":3,"writer":42,"own":false,"items":1,"text":"hi"}.
    std::string line = std::string("{\"what\":\"") + what + "\",\"changeCount\":" + std::to_string(changeCount_);
    if (lastWriter_) {
        const bool own = *lastWriter_ == desktop_.componentRef<SimulatedApplications>().ownPidLocked();
        line += ",\"writer\":" + std::to_string(*lastWriter_) + ",\"own\":" + (own ? "true" : "false");
    }
    line += ",\"items\":" + std::to_string(items_.size());
    // Only the first item with plain text is described; a lazy one shows "lazy":true without text,
    // so recording never calls a provider.
    for (auto& item : items_) {
        if (!item->hasTypeLocked(PasteboardType::string)) continue;
        auto [data, lazy] = item->storedLocked(PasteboardType::string);
        if (data) line += ",\"text\":" + recordString(*data);
        if (lazy) line += ",\"lazy\":true";
        break;
    }
    writeRecordLineLocked(line + "}\n");
}

void SimulatedPasteboard::recordProvidedLocked(pid_t reader, const PasteboardData& data) {
    if (recordFile_ < 0) return;
    writeRecordLineLocked("{\"what\":\"provide\",\"changeCount\":" + std::to_string(changeCount_) +
                          ",\"reader\":" + std::to_string(reader) + ",\"text\":" + recordString(data) + "}\n");
}

void SimulatedPasteboard::writeRecordLineLocked(const std::string& line) {
    // One write per line, under the lock: the lines keep the order of the changes.
    if (::write(recordFile_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        desktop_.log("pasteboard", "record write failed");
    }
}

void SimulatedPasteboard::recordChangesTo(const std::string& path) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // Only one record file is allowed; a second call throws EBUSY, and O_EXCL makes the open fail
    // when the path already exists.
    if (recordFile_ >= 0) throw std::system_error(EBUSY, std::generic_category(), "pasteboard record");
    const int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0) throw std::system_error(errno, std::generic_category(), "pasteboard record");
    recordFile_ = file;
    // The "start" line captures the state at the moment recording begins.
    recordLocked("start");
}

int64_t SimulatedPasteboard::changeCount() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return changeCount_;
}

std::vector<std::shared_ptr<PasteboardItem>> SimulatedPasteboard::pasteboardItems() {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return std::vector<std::shared_ptr<PasteboardItem>>(items_.begin(), items_.end());
}

int64_t SimulatedPasteboard::clearContents() {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // Detaching makes items still held by clients answer nothing; the clear counts as a change by
    // this process.
    for (auto& item : items_) item->detachLocked();
    items_.clear();
    changedLocked("clear", desktop_.componentRef<SimulatedApplications>().ownPidLocked());
    return changeCount_;
}

bool SimulatedPasteboard::writeObjects(const std::vector<std::shared_ptr<PasteboardItem>>& items) {
    std::optional<pid_t> watcher;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        std::vector<std::shared_ptr<Item>> ours;
        // Every item is validated before any is added, so a foreign item, or one written before,
        // fails the whole write with nothing changed.
        for (const auto& item : items) {
            auto mine = std::dynamic_pointer_cast<Item>(item);
            if (!mine || mine->writtenOnceLocked()) return false;
            ours.push_back(std::move(mine));
        }
        if (refusesWrites_) {
            desktop_.log("pasteboard", "write refused");
            return false;
        }
        // The items are appended after whatever the pasteboard already holds.
        for (auto& item : ours) {
            item->writtenLocked();
            items_.push_back(item);
        }
        const pid_t own = desktop_.componentRef<SimulatedApplications>().ownPidLocked();
        changedLocked("write", own);
        watcher = changeReaderAfterLocked(own);
    }
    // The watcher reads only after the lock is released, because `readAsApplication` takes it
    // again and may run a provider.
    if (watcher) readAsApplication(*watcher);
    return true;
}

bool SimulatedPasteboard::setString(const std::string& text, const std::string& type) {
    std::optional<pid_t> watcher;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        if (refusesWrites_) {
            desktop_.log("pasteboard", "setString refused");
            return false;
        }
        // On an empty pasteboard, an item already marked as written is made to hold the text.
        if (items_.empty()) {
            auto item = std::make_shared<Item>(*this);
            item->writtenLocked();
            items_.push_back(item);
        }
        // Only the first item is touched; any others keep their content.
        items_.front()->fillLocked({{type, PasteboardData(text.begin(), text.end())}});
        const pid_t own = desktop_.componentRef<SimulatedApplications>().ownPidLocked();
        changedLocked("setString", own);
        watcher = changeReaderAfterLocked(own);
    }
    if (watcher) readAsApplication(*watcher);
    return true;
}

std::optional<pid_t> SimulatedPasteboard::changeReaderAfterLocked(pid_t writer) {
    // A change made by the reader itself starts no read; in once mode the reader is forgotten
    // after the first read it starts.
    if (!changeReader_ || *changeReader_ == writer) return std::nullopt;
    const auto reader = changeReader_;
    if (changeReaderOnce_) changeReader_.reset();
    return reader;
}

std::optional<PasteboardData> SimulatedPasteboard::readLocked(std::unique_lock<std::mutex>& lock,
                                                              const std::string& type, pid_t reader) {
    // The first item in pasteboard order that has the type answers, even if that read yields none.
    for (auto& item : items_) {
        if (item->hasTypeLocked(type)) {
            auto keep = item;  // stays alive while its provider runs unlocked
            desktop_.log("pasteboard", "read pid=" + std::to_string(reader) + " type=" + type);
            return keep->dataLocked(lock, type, reader);
        }
    }
    return std::nullopt;
}

std::optional<std::string> SimulatedPasteboard::string(const std::string& type) {
    std::unique_lock<std::mutex> lock(desktop_.mutex());
    // The read is attributed to this process's pid.
    auto data = readLocked(lock, type, desktop_.componentRef<SimulatedApplications>().ownPidLocked());
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
}

std::shared_ptr<PasteboardItem> SimulatedPasteboard::makeItem() { return std::make_shared<Item>(*this); }

// Replaces all items: the old ones are detached, and each content becomes a new written item with
// stored data and no providers.
int64_t SimulatedPasteboard::writeAsApplication(pid_t pid, const std::vector<ItemContent>& items) {
    std::optional<pid_t> watcher;
    int64_t count = 0;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        for (auto& item : items_) item->detachLocked();
        items_.clear();
        for (const auto& content : items) {
            auto item = std::make_shared<Item>(*this);
            item->fillLocked(content);
            item->writtenLocked();
            items_.push_back(item);
        }
        changedLocked("write", pid);
        // The count is taken under the same lock, so it is this write's count even if another
        // change follows at once.
        count = changeCount_;
        watcher = changeReaderAfterLocked(pid);
    }
    if (watcher) readAsApplication(*watcher);
    return count;
}

int64_t SimulatedPasteboard::copyTextAsApplication(pid_t pid, const std::string& text) {
    return writeAsApplication(pid, {{{PasteboardType::string, PasteboardData(text.begin(), text.end())}}});
}

std::optional<PasteboardData> SimulatedPasteboard::readAsApplication(pid_t pid, const std::string& type) {
    // Like `string`, this may run a provider on the calling thread while the lock is released.
    std::unique_lock<std::mutex> lock(desktop_.mutex());
    return readLocked(lock, type, pid);
}

std::optional<std::string> SimulatedPasteboard::readStringAsApplication(pid_t pid, const std::string& type) {
    auto data = readAsApplication(pid, type);
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
}

// Lazy types are listed with none, and no provider is asked.
std::vector<SimulatedPasteboard::ItemContent> SimulatedPasteboard::contents() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    std::vector<ItemContent> result;
    for (const auto& item : items_) result.push_back(item->contentLocked());
    return result;
}

void SimulatedPasteboard::setRefusesWrites(bool refuses) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    refusesWrites_ = refuses;
}

// Affects later setter and provider calls on every item; data already stored stays.
void SimulatedPasteboard::setItemsRefuseType(const std::string& type, bool refuses) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    if (refuses) {
        refusedTypes_.insert(type);
    } else {
        refusedTypes_.erase(type);
    }
}

void SimulatedPasteboard::readChanges(std::optional<pid_t> reader, bool once) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // None turns watching off; `once` limits it to the next change by another pid.
    changeReader_ = reader;
    changeReaderOnce_ = once;
}

void SimulatedPasteboard::setKeepsProvidedData(bool keeps) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    keepsProvidedData_ = keeps;
}

// None until the first change.
std::optional<pid_t> SimulatedPasteboard::lastWriter() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return lastWriter_;
}

}  // namespace norvel2
