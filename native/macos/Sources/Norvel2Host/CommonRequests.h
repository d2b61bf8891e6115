#pragma once

// The requests both helpers answer the same way and at once, on the thread that dispatches:
// "ClockSync" (the helper's uptime as "peerNs"), "ClockSyncApply" (the owner applies the
// anchor, then "Ack"), "Ping" (the sequence echoed) and "QueryReady" (always ready). Each
// helper's own switch over the message types hands the four to `answer`.
// A request that lacks a field it needs is dropped without reply.

#include <functional>
#include <memory>

#include "Norvel2Contract/Acknowledgement.h"
#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Contract/MessageSink.h"
#include "Norvel2Contract/MessageType.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/ClockAnchor.h"

namespace norvel2 {

class CommonRequests {
public:
    // `applyAnchor` stores the anchor of a "ClockSyncApply" before its "Ack" is written. The
    // replies go to `replies`, the helper that owns this object, held weakly like every
    // reporting target.
    CommonRequests(std::shared_ptr<Clock> clock, std::function<void(const ClockAnchor&)> applyAnchor,
                   std::weak_ptr<MessageSink> replies);

    // Answers one of the four; any other type is left alone.
    void answer(const ContractMessage& message) const;

private:
    void clockSync(const ContractMessage& message) const;
    void clockSyncApply(const ContractMessage& message) const;
    void ping(const ContractMessage& message) const;
    void queryReady(const ContractMessage& message) const;

    std::shared_ptr<Clock> clock_;
    std::function<void(const ClockAnchor&)> applyAnchor_;
    std::weak_ptr<MessageSink> replies_;
};

}  // namespace norvel2
