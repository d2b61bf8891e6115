#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Norvel2Platform/Keyboard/Keyboard.h"
#include "Norvel2System/Paste/PasteLoop.h"
#include "Norvel2System/Paste/PasteTypes.h"
#include "Norvel2System/Targets/TargetRegistry.h"

namespace norvel2 {

// The synthetic key events of a paste: text typed one character at a time, single key
// strokes, and the key that gives "v" with Command in the current layout. Events go only to
// the registry's permitted process when it names one (test mode). Main thread only.
class PasteKeystrokes {
public:
    PasteKeystrokes(std::shared_ptr<TargetRegistry> registry, PasteLoop loop);

    // Types the text into the target, one user-perceived character at a time, handling what
    // is queued on the loop between characters; false when stopped early (cancelled, blocked,
    // target no longer in front, or no event could be made).
    bool typeText(const std::string& text, PasteOperation& operation, const CapturedTarget& target);
    // One key stroke (down and up) with the given flags; false when an event could not be
    // made.
    bool key(uint16_t code, uint64_t flags);
    // The key that gives "v" with Command in the current layout; the ANSI "v" key otherwise.
    uint16_t pasteKeyCode() const;

private:
    Keyboard& keyboard() const { return *registry_->platform().keyboard; }
    void post(const KeyboardEvent& event);

    std::shared_ptr<TargetRegistry> registry_;
    PasteLoop loop_;
};

}  // namespace norvel2
