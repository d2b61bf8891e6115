#include "Norvel2Host/CommonRequests.h"

#include <utility>

#include "Norvel2Host/DecimalArguments.h"

namespace norvel2 {

namespace {

// The anchor a "ClockSyncApply" carries; none when "mainNs" or "peerNs" is missing or is not an
// unsigned decimal.
std::optional<ClockAnchor> anchorOf(const Schema& payload) {
    if (!payload.mainNS || !payload.peerNS) return std::nullopt;
    const auto main = parseUnsignedDecimal64(*payload.mainNS);
    const auto peer = parseUnsignedDecimal64(*payload.peerNS);
    if (!main || !peer) return std::nullopt;
    return ClockAnchor{*main, *peer};
}

}  // namespace

CommonRequests::CommonRequests(std::shared_ptr<Clock> clock, std::function<void(const ClockAnchor&)> applyAnchor,
                               std::weak_ptr<MessageSink> replies)
    : clock_(std::move(clock)), applyAnchor_(std::move(applyAnchor)), replies_(std::move(replies)) {}

bool CommonRequests::answer(const ContractMessage& message) const {
    const auto& payload = message.payload;
    const auto& requestID = message.requestID;
    switch (message.messageType) {
        case MessageType::clockSync: {
            if (!payload.t0) return true;
            Schema reply;
            reply.t0 = payload.t0;
            reply.peerNS = std::to_string(clock_->uptimeNanoseconds());
            sendThrough(replies_, MessageType::clockSyncReply, std::move(reply), requestID);
            return true;
        }
        case MessageType::clockSyncApply: {
            const auto anchor = anchorOf(payload);
            if (!anchor) return true;
            if (applyAnchor_) applyAnchor_(*anchor);
            sendThrough(replies_, MessageType::ack, ackRecord(MessageType::clockSyncApply), requestID);
            return true;
        }
        case MessageType::ping: {
            if (!payload.sequence) return true;
            Schema reply;
            reply.sequence = payload.sequence;
            sendThrough(replies_, MessageType::ping, std::move(reply), requestID);
            return true;
        }
        case MessageType::queryReady: {
            Schema reply;
            reply.ready = true;
            sendThrough(replies_, MessageType::isReady, std::move(reply), requestID);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace norvel2
