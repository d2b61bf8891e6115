#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvel2 {

using PasteboardData = std::vector<uint8_t>;

// Pasteboard type names, as the platform spells them.
namespace PasteboardType {
inline constexpr const char* string = "public.utf8-plain-text";
inline constexpr const char* concealed = "org.nspasteboard.ConcealedType";
}  // namespace PasteboardType

class Pasteboard;
class PasteboardItem;

// Hands over the data of a lazily provided item when someone reads it: sets the data on the
// item (`item.setString` / `item.setData`) for the asked type. Called once per read, on the
// reading thread, whoever reads (another application or this process), without any lock of
// the pasteboard held; it may run while the main thread waits.
class PasteboardItemDataProvider {
public:
    virtual ~PasteboardItemDataProvider() = default;
    virtual void provideData(Pasteboard& pasteboard, PasteboardItem& item, const std::string& type) = 0;
};

// One item: data per type, some of it perhaps provided lazily. A fresh item (from
// `Pasteboard::makeItem`) is filled and then written. An item read from the pasteboard
// answers only while the pasteboard still holds it (its data is none after the next change).
// Setters answer false when the item refuses the data.
class PasteboardItem {
public:
    virtual ~PasteboardItem() = default;

    virtual std::vector<std::string> types() const = 0;
    // The data of `type`; asks the item's provider for lazily provided types. None when the
    // type is missing or the provider gave nothing.
    virtual std::optional<PasteboardData> data(const std::string& type) = 0;
    std::optional<std::string> string(const std::string& type) {
        auto bytes = data(type);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }

    virtual bool setData(const PasteboardData& data, const std::string& type) = 0;
    virtual bool setString(const std::string& text, const std::string& type) = 0;
    // The provider answers reads of these types from now on.
    virtual bool setDataProvider(std::shared_ptr<PasteboardItemDataProvider> provider,
                                 const std::vector<std::string>& types) = 0;
};

// The general pasteboard. Its change count moves on every change (clearing, writing, a
// plain-text write, and every change by another application); a write it refuses changes
// nothing and answers false.
// Thread rules: every operation may be called from any thread; data providers run on the
// thread that reads (see above).
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    virtual int64_t changeCount() const = 0;
    // The items now on the pasteboard (empty when it is empty).
    virtual std::vector<std::shared_ptr<PasteboardItem>> pasteboardItems() = 0;
    // Empties the pasteboard and takes it over; answers the new change count.
    virtual int64_t clearContents() = 0;
    // Adds the items (fresh ones from `makeItem`).
    virtual bool writeObjects(const std::vector<std::shared_ptr<PasteboardItem>>& items) = 0;
    // Puts `text` under `type` on the first item (making one when the pasteboard is empty).
    virtual bool setString(const std::string& text, const std::string& type) = 0;
    // The text of `type` of the first item that has it.
    virtual std::optional<std::string> string(const std::string& type) = 0;
    // A fresh item, not yet on the pasteboard.
    virtual std::shared_ptr<PasteboardItem> makeItem() = 0;
};

}  // namespace norvel2
