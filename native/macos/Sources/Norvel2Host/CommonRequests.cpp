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

Schema ackRecord(MessageType request) {
    Schema ack;
    // A type that is not a command leaves the field empty, which the frame writer refuses.
    ack.command = fromRawValue<contract::Command>(rawValue(request));
    return ack;
}

nlohmann::json ackPayload(MessageType request) { return ackRecord(request).toJSON(); }

CommonRequests::CommonRequests(std::shared_ptr<Clock> clock, std::function<void(const ClockAnchor&)> applyAnchor,
                               ReplyEmitter reply)
    : clock_(std::move(clock)), applyAnchor_(std::move(applyAnchor)), reply_(std::move(reply)) {}

bool CommonRequests::answer(const ContractMessage& message) const {
    const auto& payload = message.payload;
    const auto& requestID = message.requestID;
    switch (message.messageType) {
        case MessageType::clockSync:
            if (!payload.t0) return true;
            reply_(MessageType::clockSyncReply,
                   {{"t0", *payload.t0}, {"peerNs", std::to_string(clock_->uptimeNanoseconds())}}, requestID);
            return true;
        case MessageType::clockSyncApply: {
            const auto anchor = anchorOf(payload);
            if (!anchor) return true;
            if (applyAnchor_) applyAnchor_(*anchor);
            reply_(MessageType::ack, ackPayload(MessageType::clockSyncApply), requestID);
            return true;
        }
        case MessageType::ping:
            if (!payload.sequence) return true;
            reply_(MessageType::ping, {{"sequence", *payload.sequence}}, requestID);
            return true;
        case MessageType::queryReady:
            reply_(MessageType::isReady, {{"ready", true}}, requestID);
            return true;
        default:
            return false;
    }
}

}  // namespace norvel2
