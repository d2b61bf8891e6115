#pragma once

// "GetBrowserAccess" and "SetBrowserAccess": the browser preferences are read and changed on
// the background queue; the reply is sent from the main thread unless the host is closing.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2Platform/Dispatch/TaskQueue.h"
#include "Norvel2System/SystemMessageSink.h"

namespace norvel2 {

class BrowserAccessRequests : public std::enable_shared_from_this<BrowserAccessRequests> {
public:
    // Absent members: no browser is installed and no switch can be changed.
    struct Browsers {
        std::function<std::vector<BrowserAccessRow>()> installed;  // the "browsers" rows
        std::function<bool(bool value, const std::string& browserID)> set;
    };
    struct Environment {
        std::weak_ptr<SystemMessageSink> sink;  // where the replies go
        TaskQueue* mainLoop = nullptr;
        TaskQueue* background = nullptr;
        std::function<bool()> closing;  // read on the main thread
    };

    static std::shared_ptr<BrowserAccessRequests> make(Browsers browsers, Environment environment);

    // Main thread. False when `message` is not a browser-access request.
    bool handle(const ContractMessage& message);

private:
    BrowserAccessRequests(Browsers browsers, Environment environment);

    Browsers browsers_;
    Environment environment_;
};

}  // namespace norvel2
