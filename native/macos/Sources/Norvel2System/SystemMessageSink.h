#pragma once

// The one way a system piece reports to the main process: a message type with the contract's
// payload record, plus the request id where the message is a reply. A failure is reported as
// its kind; the helper writes the "Error" with the wire code and text of its error table.
//
// The helper implements this once, over its frame writer; tests hand in their own. Any thread
// may call. A piece holds its sink weakly (`std::weak_ptr`), so a report that arrives after
// the helper let go of it sends nothing.

#include <memory>
#include <optional>
#include <string>

#include "Norvel2Contract/MessageType.h"
#include "Norvel2Contract/Schema.h"
#include "Norvel2System/SystemError.h"

namespace norvel2 {

// One message as a piece hands it over, for pieces that gather several before sending.
struct SystemMessage {
    MessageType type = MessageType::ack;
    Schema payload{};
    std::optional<std::string> requestID{};

    bool operator==(const SystemMessage&) const = default;
};

class SystemMessageSink {
public:
    virtual ~SystemMessageSink() = default;

    virtual void send(MessageType type, Schema payload, const std::optional<std::string>& requestID) = 0;
    virtual void fail(SystemErrorKind error, const std::optional<std::string>& requestID) = 0;
};

// Sends through `sink` while it exists; does nothing once it has gone.
inline void sendThrough(const std::weak_ptr<SystemMessageSink>& sink, MessageType type, Schema payload,
                        const std::optional<std::string>& requestID = std::nullopt) {
    if (auto target = sink.lock()) target->send(type, std::move(payload), requestID);
}
inline void failThrough(const std::weak_ptr<SystemMessageSink>& sink, SystemErrorKind error,
                        const std::optional<std::string>& requestID) {
    if (auto target = sink.lock()) target->fail(error, requestID);
}

}  // namespace norvel2
