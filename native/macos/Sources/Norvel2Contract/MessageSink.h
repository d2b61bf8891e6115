#pragma once

// Where a helper's messages go: a message type with the contract's payload record, plus the
// request id where the message is a reply. No message name travels as text.
//
// Each helper implements it once, over its frame writer; tests hand in their own. Any thread
// may call. A part that reports holds its sink weakly (`std::weak_ptr`), so a report that
// arrives after the helper let go of it sends nothing.

#include <memory>
#include <optional>
#include <string>

#include "Norvel2Contract/MessageType.h"
#include "Norvel2Contract/Schema.h"

namespace norvel2 {

class MessageSink {
public:
    virtual ~MessageSink() = default;

    virtual void send(MessageType type, Schema payload, const std::optional<std::string>& requestID) = 0;
};

// Sends through `sink` while it exists; does nothing once it has gone.
inline void sendThrough(const std::weak_ptr<MessageSink>& sink, MessageType type, Schema payload,
                        const std::optional<std::string>& requestID = std::nullopt) {
    if (auto target = sink.lock()) target->send(type, std::move(payload), requestID);
}

}  // namespace norvel2
