#pragma once

// The one way a system piece reports to the main process: the helper's message sink, plus
// failures reported as their kind; the helper writes the "Error" with the wire code and text
// of its error table.
//
// The helper implements this once, over its frame writer; tests hand in their own. Any thread
// may call. A piece holds its sink weakly (`std::weak_ptr`), so a report that arrives after
// the helper let go of it sends nothing. `sendThrough` (MessageSink.h) takes this sink too.

#include <memory>
#include <optional>
#include <string>

#include "Norvel2Contract/MessageSink.h"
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

class SystemMessageSink : public MessageSink {
public:
    virtual void fail(SystemErrorKind error, const std::optional<std::string>& requestID) = 0;
};

// Fails through `sink` while it exists; does nothing once it has gone.
inline void failThrough(const std::weak_ptr<SystemMessageSink>& sink, SystemErrorKind error,
                        const std::optional<std::string>& requestID) {
    if (auto target = sink.lock()) target->fail(error, requestID);
}

}  // namespace norvel2
