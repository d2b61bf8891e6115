#pragma once

// The context requests of the system helper: target capture, the correction field, the four
// slower queries (browser URL, page text, screen text, screenshot) and context names. All
// decisions and replies are on the main thread; reads run on the background queue, hold this
// object weakly and hand their result back through the main loop.
//
// Target capture and the correction field go to the target registry; the four slower queries
// give their unavailable answer until their readers are wired in; name extraction runs when a
// name tagger is given.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Host/CommonRequests.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/TaskQueue.h"
#include "Norvel2Platform/NameTagging/NameTagger.h"
#include "Norvel2System/Screen/ScreenContextCancellation.h"
#include "Norvel2System/Targets/TargetRegistry.h"

namespace norvel2 {

class ContextRequests : public std::enable_shared_from_this<ContextRequests> {
public:
    struct Readers {
        std::shared_ptr<NameTagger> nameTagger;    // none: every extraction answers "available": false
        std::shared_ptr<TargetRegistry> registry;  // none: every capture and field read is unavailable
    };
    struct Environment {
        ReplyEmitter reply;
        TaskQueue* mainLoop = nullptr;
        TaskQueue* background = nullptr;
        std::shared_ptr<Clock> clock;
        std::function<bool()> closing;  // read on the main thread
    };

    static std::shared_ptr<ContextRequests> make(Readers readers, Environment environment);

    // Main thread. False when `message` is not a context request.
    bool handle(const ContractMessage& message);

    // "ReleaseTarget": cancels the session's screenshot and screen-text reads (not its name
    // extraction); their answers still come, unavailable.
    void release(const std::string& sessionID);
    // The host's shutdown, before and after it sets its closing flag.
    void cancelNamesAndScreenshots();
    void cancelScreenReads();

private:
    ContextRequests(Readers readers, Environment environment);

    void captureTarget(const ContractMessage& message);
    void extractNames(const ContractMessage& message);

    Readers readers_;
    Environment environment_;
    bool namesBusy_ = false;
    std::map<std::string, std::shared_ptr<ScreenContextCancellation>> nameRequests_;
    std::map<std::string, std::shared_ptr<ScreenContextCancellation>> screenshotRequests_;
    std::map<std::string, std::shared_ptr<ScreenContextCancellation>> screenRequests_;
};

}  // namespace norvel2
