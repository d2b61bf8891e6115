#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "Norvel2System/SystemMessageSink.h"

namespace norvel2::test {

// A system piece's sink in a test: every `send` and `fail` goes to the test's function, on the
// thread the piece reports from. Pieces hold their sink weakly, so the test keeps this one.
class ForwardingSystemSink final : public SystemMessageSink {
public:
    using Send = std::function<void(MessageType type, Schema payload, const std::optional<std::string>& requestID)>;
    using Fail = std::function<void(SystemErrorKind error, const std::optional<std::string>& requestID)>;

    ForwardingSystemSink(Send send, Fail fail) : send_(std::move(send)), fail_(std::move(fail)) {}

    void send(MessageType type, Schema payload, const std::optional<std::string>& requestID) override {
        send_(type, std::move(payload), requestID);
    }
    void fail(SystemErrorKind error, const std::optional<std::string>& requestID) override {
        fail_(error, requestID);
    }

private:
    Send send_;
    Fail fail_;
};

}  // namespace norvel2::test
