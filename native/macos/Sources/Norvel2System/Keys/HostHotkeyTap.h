#pragma once

// The hotkey tap as the system helper's host drives it, all from its main thread. HotkeyTap is
// the one on a desktop; tests hand in their own. Reports leave through the sink the tap was
// made with.

#include <cstdint>
#include <functional>
#include <vector>

#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2Contract/ValueSet.h"
#include "Norvel2Platform/Dispatch/ClockAnchor.h"

namespace norvel2 {

class HostHotkeyTap {
public:
    virtual ~HostHotkeyTap() = default;
    virtual void update(const std::vector<HotkeyShortcut>& shortcuts, contract::Mode mode) = 0;
    virtual void update(bool active, bool ownWindow, bool suspended) = 0;
    virtual void applyClock(const ClockAnchor& anchor) = 0;
    // Called with (pressed, released) main-clock times when the record shortcut is let go.
    virtual void setRecordReleased(std::function<void(uint64_t pressedAtMainNS, uint64_t atMainNS)> released) = 0;
    virtual void start() = 0;
    virtual bool enabled() const = 0;
    // True when everything the tap runs ended within its bound.
    virtual bool close() = 0;
};

}  // namespace norvel2
