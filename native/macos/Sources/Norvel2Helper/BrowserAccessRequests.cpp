/*
 * Answers the get and set requests for per-browser access switches: both turn the request into an
 * optional Change and hand it to answer, which does the change and the listing on the background
 * queue and sends the reply from the main loop. Both queued steps hold the object weakly, so work
 * that outlives it sends nothing. When the background queue refuses the work or throws, answer
 * replies at once: an empty list for a get, a failure for a set.
 */
#include "Norvel2Helper/BrowserAccessRequests.h"

#include <utility>
#include <vector>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"

namespace norvel2 {

// The constructor is private, so make builds the shared_ptr itself; answer depends on that, since
// weak_from_this only works on an object owned by a shared_ptr.
std::shared_ptr<BrowserAccessRequests> BrowserAccessRequests::make(Browsers browsers, Environment environment) {
    return std::shared_ptr<BrowserAccessRequests>(
        new BrowserAccessRequests(std::move(browsers), std::move(environment)));
}

BrowserAccessRequests::BrowserAccessRequests(Browsers browsers, Environment environment)
    : browsers_(std::move(browsers)), environment_(std::move(environment)) {}

void BrowserAccessRequests::getBrowserAccess(const ContractMessage& message) {
    answer(std::nullopt, message.requestID);
}

void BrowserAccessRequests::setBrowserAccess(const ContractMessage& message) {
    const auto& payload = message.payload;
    // A set without a browser ID or a value gets no reply at all, not even a failure.
    if (!payload.browserID || !payload.value) return;
    answer(Change{*payload.value, *payload.browserID}, message.requestID);
}

void BrowserAccessRequests::answer(std::optional<Change> change, const std::optional<std::string>& requestID) {
    // The queued work captures this weak pointer, never this, so it neither keeps the object alive
    // nor touches a destroyed one.
    std::weak_ptr<BrowserAccessRequests> weak = weak_from_this();
    const bool changing = change.has_value();
    bool queued = false;
    try {
        queued = environment_.background->async([weak, change = std::move(change), requestID] {
            auto self = weak.lock();
            if (!self) return;
            bool succeeded = true;
            std::vector<BrowserAccessRow> rows;
            try {
                // An absent set counts as a failed change and the reply is a failure; an absent
                // installed leaves rows empty, and the reply still succeeds.
                if (change) succeeded = self->browsers_.set && self->browsers_.set(change->value, change->browserID);
                if (succeeded && self->browsers_.installed) rows = self->browsers_.installed();
            } catch (...) {
                writeDiagnosticLine("BROWSER_ACCESS_READ_FAILED");
                // A listing that failed still answers, empty; a change that failed is refused.
                succeeded = !change;
                rows.clear();
            }
            // The result is moved into the main-loop step; the value that async returns here is
            // not checked.
            self->environment_.mainLoop->async([weak, succeeded, rows = std::move(rows), requestID] {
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
    } catch (...) {
        reportCaughtError("browser-access", std::current_exception());
    }
    // queued stays false both when async returns false and when it throws, so both cases reach the
    // immediate answer below.
    if (queued) return;
    // No thread for the work: answered at once, as work that failed is.
    if (changing) {
        failThrough(environment_.sink, SystemErrorKind::browserAccessFailed, requestID);
    } else {
        Schema reply;
        reply.browsers = std::vector<BrowserAccessRow>{};
        sendThrough(environment_.sink, MessageType::browserAccess, std::move(reply), requestID);
    }
}

}  // namespace norvel2
