#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Norvel2Platform/Accessibility/Accessibility.h"
#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2Platform/Automation/Automation.h"
#include "Norvel2System/Paste/ClipboardTransaction.h"
#include "Norvel2System/Paste/PasteKeystrokes.h"
#include "Norvel2System/Paste/PasteLoop.h"
#include "Norvel2System/Paste/PasteTypes.h"
#include "Norvel2System/Targets/TargetRegistry.h"

namespace norvel2 {

// What one paste attempt may touch, made by PasteService for each attempt and valid while it
// runs (main thread). The functions are bound to this attempt's paste: its request id, its
// table entry, its verification.
struct PasteContext {
    TargetRegistry& registry;
    ClipboardTransaction& clipboard;
    Applications& applications;
    Accessibility& accessibility;
    Automation& automation;
    const PasteLoop& loop;
    PasteKeystrokes& keystrokes;
    // The paste whose text the clipboard lends now; a cancel before the key stroke gives the
    // user's clipboard back only for that one.
    std::optional<std::string>& clipboardPasteID;

    // Sends "PasteOutcome" or "PasteBlocked" with the request's id.
    PasteReport report;
    // Marks the paste finished under the table lock: from then on a next one is admitted.
    std::function<void()> markFinished;
    // Starts watching the target's field for (the start of) `text`.
    std::function<void(const CapturedTarget& target, const std::string& text)> verify;
    // Brings `previous` back to the front shortly after a routed paste.
    std::function<void(const CapturedTarget& target, const std::optional<RunningApplication>& previous, bool routed)>
        scheduleReturn;
    // Where the "PASTE_AX" line goes.
    std::function<void(std::string_view line)> diagnostic;
};

}  // namespace norvel2
