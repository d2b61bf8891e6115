#pragma once

#include <map>
#include <memory>
#include <string>

#include "Norvel2System/Paste/FieldWatch.h"
#include "Norvel2System/Paste/PasteLoop.h"
#include "Norvel2System/Paste/PasteTypes.h"
#include "Norvel2System/Targets/TargetPlatform.h"
#include "Norvel2System/Targets/TargetRegistry.h"

namespace norvel2 {

// The checks after a paste that its text really arrived: one FieldWatch per paste on the
// captured field, each reporting "DictatedTextVerification" once through `report`. Main thread
// only, no lock. A watch reports only while this table holds it and it runs; `stopAll` and the
// destructor stop every watch, so none reports afterwards.
class VerificationWatches {
public:
    VerificationWatches(TargetPlatform platform, PasteLoop loop, PasteReport report);
    ~VerificationWatches();
    VerificationWatches(const VerificationWatches&) = delete;
    VerificationWatches& operator=(const VerificationWatches&) = delete;

    // Looks for (the start of) `text` in the target's field until the deadline; replaces an
    // earlier watch of the same paste.
    void start(const CapturedTarget& target, const std::string& text, const std::string& pasteID);
    // Stops every watch without a report.
    void stopAll();
    bool has(const std::string& pasteID) const { return watches_.count(pasteID) > 0; }

private:
    void finished(const std::string& pasteID, const std::string& result, const std::optional<std::string>& reason);

    TargetPlatform platform_;
    PasteLoop loop_;
    PasteReport report_;
    std::map<std::string, std::shared_ptr<FieldWatch>> watches_;
};

}  // namespace norvel2
