#include "Norvel2Helper/BrowserAccessRequests.h"

#include <utility>
#include <vector>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"

namespace norvel2 {

std::shared_ptr<BrowserAccessRequests> BrowserAccessRequests::make(Browsers browsers, Environment environment) {
    return std::shared_ptr<BrowserAccessRequests>(
        new BrowserAccessRequests(std::move(browsers), std::move(environment)));
}

BrowserAccessRequests::BrowserAccessRequests(Browsers browsers, Environment environment)
    : browsers_(std::move(browsers)), environment_(std::move(environment)) {}

bool BrowserAccessRequests::handle(const ContractMessage& message) {
    const bool get = message.messageType == MessageType::getBrowserAccess;
    if (!get && message.messageType != MessageType::setBrowserAccess) return false;
    const auto& payload = message.payload;
    if (!get && (!payload.browserID || !payload.value)) return true;
    std::weak_ptr<BrowserAccessRequests> weak = weak_from_this();
    environment_.background->async([weak, get, message] {
        auto self = weak.lock();
        if (!self) return;
        bool succeeded = true;
        std::vector<BrowserAccessRow> rows;
        try {
            if (!get) {
                succeeded =
                    self->browsers_.set &&
                    self->browsers_.set(*message.payload.value, std::string(rawValue(*message.payload.browserID)));
            }
            if (succeeded && self->browsers_.installed) rows = self->browsers_.installed();
        } catch (...) {
            writeDiagnosticLine("BROWSER_ACCESS_READ_FAILED");
            succeeded = get;
            rows.clear();
        }
        self->environment_.mainLoop->async([weak, succeeded, rows = std::move(rows), requestID = message.requestID] {
            auto self = weak.lock();
            if (!self || self->environment_.closing()) return;
            if (succeeded) {
                Schema reply;
                reply.browsers = rows;
                sendThrough(self->environment_.sink, MessageType::browserAccess, std::move(reply), requestID);
            } else {
                failThrough(self->environment_.sink, SystemErrorKind::browserAccessFailed, requestID);
            }
        });
    });
    return true;
}

}  // namespace norvel2
