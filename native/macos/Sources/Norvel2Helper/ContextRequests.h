#pragma once

// The context requests of the system helper: target capture, the correction field, the four
// slower queries (browser URL, page text, screen text, screenshot) and context names.
//
// Threads: every member runs on the main thread (the target registry is the main thread's).
// A query or extraction runs its read as one work item on the background queue; that item
// holds this object weakly, touches none of its fields and hands the result back through the
// main loop. One read of each kind runs at a time: a busy kind answers at once without
// touching any state, and the kinds never wait for each other. A read the background queue
// cannot take (no thread for it) leaves no busy flag and no token behind and is answered at
// once as one that found nothing: unavailable, or "available": false with no names.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/TaskQueue.h"
#include "Norvel2Platform/NameTagging/NameTagger.h"
#include "Norvel2Platform/Permissions/Permissions.h"
#include "Norvel2System/Screen/ScreenContextCancellation.h"
#include "Norvel2System/SystemMessageSink.h"
#include "Norvel2System/Targets/TargetRegistry.h"

namespace norvel2 {

class ContextRequests : public std::enable_shared_from_this<ContextRequests> {
public:
    using Tokens = std::map<std::string, std::shared_ptr<ScreenContextCancellation>>;

    // The readers run on the background queue and never throw on purpose (a reader that finds
    // nothing answers none); absent members answer every request of their kind unavailable.
    struct Readers {
        std::shared_ptr<NameTagger> nameTagger;    // none: every extraction answers "available": false
        std::shared_ptr<TargetRegistry> registry;  // none: every capture and field read is unavailable
        // Main thread, before and after a read: Screen Recording and the front application.
        std::shared_ptr<Permissions> permissions;
        std::shared_ptr<Applications> applications;
        std::function<std::optional<std::string>(const CapturedTarget&)> browserURL;
        std::function<std::optional<std::string>(const CapturedTarget&, const std::vector<BrowserID>& consent)>
            browserContent;
        std::function<std::optional<std::string>(const CapturedTarget&, ScreenContextCancellation&)> screenText;
        std::function<std::optional<Screenshot>(const CapturedTarget&, ScreenContextCancellation&)> screenshot;
    };
    struct Environment {
        std::weak_ptr<SystemMessageSink> sink;  // where the replies go
        TaskQueue* mainLoop = nullptr;
        TaskQueue* background = nullptr;
        std::shared_ptr<Clock> clock;
        std::function<bool()> closing;  // read on the main thread
    };

    // One kind of context query: its reply, its busy flag,
    // the target's permission for it, whether the target must still be in front and whether it
    // needs Screen Recording, and where its cancel tokens are kept (none: it runs to its own
    // time limit).
    struct Query {
        MessageType event;
        bool ContextRequests::*busy;
        bool CapturedTarget::*allowed;
        bool frontmost;
        bool screen;
        Tokens ContextRequests::*cancellations;
    };
    // Runs on the background queue: the available fast context, or none.
    using Read = std::function<std::optional<FastContext>(const CapturedTarget&, ScreenContextCancellation&)>;

    static std::shared_ptr<ContextRequests> make(Readers readers, Environment environment);

    // The requests, main thread.
    void captureTarget(const ContractMessage& message);
    void readCorrectionField(const ContractMessage& message);
    void captureBrowserURL(const ContractMessage& message);
    void captureBrowserContent(const ContractMessage& message);
    void captureScreenText(const ContractMessage& message);
    void captureScreenshot(const ContractMessage& message);
    void extractContextNames(const ContractMessage& message);
    void cancelContextNames(const ContractMessage& message);

    // "ReleaseTarget": cancels the session's screenshot and screen-text reads (not its name
    // extraction); their answers still come, unavailable.
    void release(const std::string& sessionID);
    // The host's shutdown, before and after it sets its closing flag.
    void cancelNamesAndScreenshots();
    void cancelScreenReads();

    // The "app" object of "TargetCaptured": the name made well-formed, "Anwendung" when it is
    // empty or absent, cut to 256 Unicode scalars; a bundle id that is empty or longer than the
    // contract allows is left out.
    static App capturedApplication(const RunningApplication& app);

private:
    ContextRequests(Readers readers, Environment environment);

    void runContextQuery(const ContractMessage& message, const Query& query, Read read);
    void finishContextQuery(const Query& query, const std::string& sessionID, const std::string& handle,
                            const std::optional<std::string>& requestID, std::optional<FastContext> value);
    void reply(MessageType type, Schema payload, const std::optional<std::string>& requestID) const;
    bool screenCaptureAllowed() const;

    Readers readers_;
    Environment environment_;
    bool browserContentBusy_ = false;
    bool browserBusy_ = false;
    bool namesBusy_ = false;
    bool screenshotBusy_ = false;
    bool screenBusy_ = false;
    Tokens nameRequests_;
    Tokens screenshotRequests_;
    Tokens screenRequests_;
};

}  // namespace norvel2
