#pragma once

// "GetBrowserAccess" and "SetBrowserAccess": the browser preferences are read and changed on
// the background queue; the reply is sent from the main thread unless the host is closing.

#include <functional>
#include <memory>
#include <optional>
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
        std::function<bool(bool value, BrowserID browserID)> set;
    };
    struct Environment {
        std::weak_ptr<SystemMessageSink> sink;  // where the replies go
        TaskQueue* mainLoop = nullptr;
        TaskQueue* background = nullptr;
        std::function<bool()> closing;  // read on the main thread
    };

    static std::shared_ptr<BrowserAccessRequests> make(Browsers browsers, Environment environment);

    // The requests, main thread.
    void getBrowserAccess(const ContractMessage& message);
    void setBrowserAccess(const ContractMessage& message);

private:
    // The switch a "SetBrowserAccess" turns: on or off, and for which browser.
    struct Change {
        bool value;
        BrowserID browserID;
    };

    BrowserAccessRequests(Browsers browsers, Environment environment);

    // On the background queue: makes `change` when there is one, then lists the browsers;
    // the reply goes out from the main thread.
    void answer(std::optional<Change> change, const std::optional<std::string>& requestID);

    Browsers browsers_;
    Environment environment_;
};

}  // namespace norvel2
