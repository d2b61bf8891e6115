#pragma once

// The paste service as the system helper's host drives it. PasteService is the one on a
// desktop; the helper's stand-in without one and tests hand in their own. Every report leaves
// through the sink the service was made with.

#include <string>

#include "Norvel2System/Paste/PasteRequest.h"

namespace norvel2 {

class HostPasteService {
public:
    virtual ~HostPasteService() = default;
    // Reader thread: true admits the paste, false refuses it ("PASTE_BUSY").
    virtual bool reserve(const std::string& pasteID, const std::string& sessionID) = 0;
    // Reader thread: the paste stops at its next step.
    virtual void markCancelled(const std::string& pasteID) = 0;
    // Main thread from here on.
    virtual void paste(const PasteRequest& request) = 0;
    virtual void cancel(const std::string& pasteID) = 0;
    virtual void copy(const std::string& text) = 0;  // throws when the pasteboard cannot be written
    virtual void release(const std::string& sessionID) = 0;
    // Shutdown: seals, cancels what runs and gives the user's clipboard back.
    virtual void close() = 0;
    // Any thread, as soon as the helper's end begins: no paste, copy or other pasteboard write
    // starts from now on, whatever is still queued for the main thread.
    virtual void seal() = 0;
};

}  // namespace norvel2
