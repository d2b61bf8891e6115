#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Norvel2Contract/ValueSet.h"
#include "Norvel2Platform/Accessibility/Accessibility.h"
#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2System/Paste/PasteContext.h"
#include "Norvel2System/Paste/PasteTypes.h"
#include "Norvel2System/Targets/TargetRegistry.h"

namespace norvel2 {

// One run of one admitted paste: finds the target, brings it to the front, and
// puts the text in by a direct accessibility write, by typing (when the text
// asks for Tab presses) or through the clipboard with Command-V, then reports
// exactly once ("PasteOutcome" or "PasteBlocked"), starts the verification and
// schedules the return to the previous application. Main thread; made and run
// by PasteService::paste, and touches only what its PasteContext holds.
class PasteAttempt {
public:
    PasteAttempt(PasteContext context, PasteRequest request, std::shared_ptr<PasteOperation> operation,
                 uint64_t started);

    void run();

    // The selection of `element`, valid for `text` (UTF-8) in UTF-16 units; none
    // otherwise.
    static std::optional<AXRange> selectedRange(Accessibility& accessibility, const AXElement& element,
                                                const std::string& text);

private:
    std::optional<CapturedTarget> findTarget();
    // The front application's focused element, stored as the session's target.
    std::optional<CapturedTarget> foregroundTarget();
    void blocked(contract::Reason reason);
    bool activate(const CapturedTarget& target);
    bool pasteDirect(const CapturedTarget& target);
    void type(const std::vector<TypingStep>& steps, const CapturedTarget& target);
    bool pressTab(const CapturedTarget& target);
    void pasteClipboard(const CapturedTarget& target);
    std::optional<bool> sendPaste(std::optional<uint16_t> keyCode, const CapturedTarget& target);
    void outcome(bool success, contract::Stage stage);
    void returnToPrevious(const CapturedTarget& target);

    bool targetInFront(const CapturedTarget& target) const;
    // Blocks with the first reason that applies now ("cancelled", then the
    // registry's); true if blocked.
    bool blockedNow(const CapturedTarget& target);
    // The reason for a failed injection step: cancelled, the registry's, or
    // "targetUnreachable".
    contract::Reason failureReason(const CapturedTarget& target);

    PasteContext context_;
    PasteRequest request_;
    std::shared_ptr<PasteOperation> operation_;
    uint64_t started_;
    std::optional<RunningApplication> returnApp_;
    bool routed_ = false;
    bool reported_ = false;
};

}  // namespace norvel2
