/*
 * Routes four message types to handlers that reply at once through the weak `replies` sink,
 * echoing each request's requestID. The clock serves "ClockSync", and the stored `applyAnchor_`
 * callback serves "ClockSyncApply". Every other type falls through untouched.
 */
#include "Norvel2Host/CommonRequests.h"

#include <utility>

#include "Norvel2Host/DecimalArguments.h"

namespace norvel2 {

namespace {

// The anchor a "ClockSyncApply" carries; none when "mainNs" or "peerNs" is missing or is not an
// unsigned decimal.
std::optional<ClockAnchor> anchorOf(const Schema& payload) {
    // Same checks as `ClockAnchor::fromPayload`: both fields must be present and parse as unsigned
    // 64-bit decimals.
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

void CommonRequests::answer(const ContractMessage& message) const {
    switch (message.messageType) {
        case MessageType::clockSync:
            return clockSync(message);
        case MessageType::clockSyncApply:
            return clockSyncApply(message);
        case MessageType::ping:
            return ping(message);
        case MessageType::queryReady:
            return queryReady(message);
        // Any other type gets no reply here, leaving it to the helper's own handling.
        default:
            return;
    }
}

void CommonRequests::clockSync(const ContractMessage& message) const {
    // Without t0 there is nothing to pair the reply with, so the request is dropped; t0 is echoed
    // unchanged.
    if (!message.payload.t0) return;
    Schema reply;
    reply.t0 = message.payload.t0;
    // Sent as a decimal string, the form `parseUnsignedDecimal64` reads back from "peerNs".
    reply.peerNS = std::to_string(clock_->uptimeNanoseconds());
    sendThrough(replies_, MessageType::clockSyncReply, std::move(reply), message.requestID);
}

void CommonRequests::clockSyncApply(const ContractMessage& message) const {
    const auto anchor = anchorOf(message.payload);
    // A malformed anchor is neither applied nor acknowledged.
    if (!anchor) return;
    // With no callback the anchor is discarded, but the "Ack" is still sent.
    if (applyAnchor_) applyAnchor_(*anchor);
    sendThrough(replies_, MessageType::ack, ackRecord(MessageType::clockSyncApply), message.requestID);
}

void CommonRequests::ping(const ContractMessage& message) const {
    if (!message.payload.sequence) return;
    Schema reply;
    reply.sequence = message.payload.sequence;
    // The reply goes out with the request's own type, "Ping", carrying the same sequence.
    sendThrough(replies_, MessageType::ping, std::move(reply), message.requestID);
}

void CommonRequests::queryReady(const ContractMessage& message) const {
    Schema reply;
    // Ready unconditionally; answering at all is taken as readiness.
    reply.ready = true;
    sendThrough(replies_, MessageType::isReady, std::move(reply), message.requestID);
}

}  // namespace norvel2
