#pragma once

// The capture engine as the system helper's host drives it. NativeCapture is the one on a
// desktop; the helper's stand-in without one and tests hand in their own. Replies and
// messages leave through the sink the engine was made with.

#include <cstdint>
#include <optional>
#include <string>

#include "Norvel2Contract/MessageType.h"
#include "Norvel2Platform/Dispatch/ClockAnchor.h"

namespace norvel2 {

class HostCapture {
public:
    virtual ~HostCapture() = default;
    // No label, or an empty one: the default input device.
    virtual void prepare(const std::optional<std::string>& label, const std::optional<std::string>& requestID) = 0;
    virtual void start(const std::string& sessionID, const std::optional<std::string>& label, bool agc,
                       std::optional<uint64_t> pushToTalkKeyNS, const std::optional<std::string>& requestID) = 0;
    virtual void stop(const std::string& sessionID, MessageType command, const std::optional<std::string>& requestID,
                      std::optional<uint64_t> cutAtNS) = 0;
    virtual void keepAlive(const std::string& sessionID, const std::optional<std::string>& requestID) = 0;
    virtual void released(uint64_t pressedAtMainNS, uint64_t atMainNS) = 0;
    virtual void applyClock(const ClockAnchor& anchor) = 0;
    virtual void close() = 0;
};

}  // namespace norvel2
