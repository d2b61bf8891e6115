#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2Platform/Accessibility/Accessibility.h"
#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2System/Targets/SubroleRule.h"
#include "Norvel2System/Targets/TargetPlatform.h"

namespace norvel2 {

// What the fast context may hold; each member matches the capture option of the same name.
enum class ContextPart : uint32_t {
    selectedText = 1,
    clipboard = 2,
    application = 4,
    inputField = 8,
    cursorPosition = 16,
    axTreeNames = 32,
};

class ContextParts {
public:
    constexpr ContextParts() = default;
    constexpr ContextParts(std::initializer_list<ContextPart> parts) {
        for (ContextPart part : parts) insert(part);
    }
    constexpr void insert(ContextPart part) { raw_ |= static_cast<uint32_t>(part); }
    constexpr bool contains(ContextPart part) const { return (raw_ & static_cast<uint32_t>(part)) != 0; }
    constexpr bool empty() const { return raw_ == 0; }
    constexpr uint32_t rawValue() const { return raw_; }

private:
    uint32_t raw_ = 0;
};

// Reads the fast context of the focused field of one application: selection, clipboard,
// application name and window title, the field's text, the text around the cursor and names
// from the focused window's tree. Made per read, on the caller's thread; never fails: what
// cannot be read, or is not reached before the deadline, is left out. Whether reading is
// allowed at all (trust, secure input, password fields) is the caller's decision; the reader
// only keeps tree names away from a password field.
struct ContextReader {
    const TargetPlatform& platform;
    RunningApplication app;
    AXElement application;  // the target's application element, messaging timeout set
    AXElement field;        // its focused element, messaging timeout set
    uint64_t deadline;      // uptime nanoseconds on platform.clock; no read starts at or after it

    // Status "empty", or "available" with the fields of the parts read; every text bounded to
    // 8192 UTF-16 units (the application name to 256).
    FastContext read(ContextParts parts) const;

private:
    bool beforeDeadline() const;
    void readApplication(FastContext& result) const;
    void readCursor(FastContext& result) const;
    std::optional<std::string> text(int64_t location, int64_t length) const;
};

// The user's clipboard text for the context; none for no text, an empty text, or a pasteboard
// that holds a concealed item (a password, or the dictated text of our own paste in progress).
std::optional<std::string> contextClipboardText(Pasteboard& pasteboard);

// Names from the focused window's tree, sorted and one per line; none when nothing was found.
// Walks breadth-first at most 200 elements, 20 children each, to depth 3, skipping elements of
// other processes and password fields with everything below them.
std::optional<std::string> contextTreeNames(const TargetPlatform& platform, const AXElement& application, pid_t pid,
                                            uint64_t deadline);

}  // namespace norvel2
