/*
 * Supplies system ports for a desktop without a pasteboard, an event tap or capture. The paste
 * service answers each paste with "pasteBlocked" and the reason targetUnreachable. The capture
 * answers each prepare, start, stop and keep-alive with a captureFailed error. Asking for a hotkey
 * tap throws. Replies go to the weak sink handed to each factory, while session releases still
 * reach the target registry.
 */
#include <stdexcept>

#include "Norvel2Helper/SystemErrors.h"
#include "Norvel2Helper/SystemPorts.h"
#include "Norvel2System/Targets/TargetRegistry.h"

namespace norvel2 {

namespace {

class BlockingPasteService final : public HostPasteService {
public:
    BlockingPasteService(std::weak_ptr<SystemMessageSink> sink, std::shared_ptr<TargetRegistry> registry)
        : sink_(std::move(sink)), registry_(std::move(registry)) {}

    // Every reservation is accepted, so the refusal comes later as a "pasteBlocked" reply from
    // paste rather than as a refused reservation.
    bool reserve(const std::string&, const std::string&) override { return true; }
    void markCancelled(const std::string&) override {}
    void paste(const PasteRequest& request) override {
        Schema blocked;
        blocked.pasteID = request.pasteID;
        blocked.reason = contract::Reason::targetUnreachable;
        // The reply carries the request's pasteID and requestID, so the caller can match the block
        // to the paste it asked for.
        sendThrough(sink_, MessageType::pasteBlocked, std::move(blocked), request.requestID);
    }
    void cancel(const std::string&) override {}
    // With no pasteboard there is nothing to copy into, so the caller gets an exception instead of
    // a silent success.
    void copy(const std::string&) override { throw std::runtime_error("no pasteboard"); }
    void release(const std::string& sessionID) override {
        // The release still reaches the registry even though nothing was pasted, so a session
        // reserved here is freed; with a null registry it is skipped.
        if (registry_) registry_->release(sessionID);
    }
    void close() override {}
    void seal() override {}  // it never writes to a pasteboard

private:
    std::weak_ptr<SystemMessageSink> sink_;
    std::shared_ptr<TargetRegistry> registry_;
};

class FailingCapture final : public HostCapture {
public:
    explicit FailingCapture(std::weak_ptr<SystemMessageSink> sink) : sink_(std::move(sink)) {}

    void prepare(const std::optional<std::string>&, const std::optional<std::string>& requestID) override {
        fail(requestID);
    }
    void start(const std::string&, const std::optional<std::string>&, bool, std::optional<uint64_t>,
               const std::optional<std::string>& requestID) override {
        fail(requestID);
    }
    void stop(const std::string&, MessageType, const std::optional<std::string>& requestID,
              std::optional<uint64_t>) override {
        fail(requestID);
    }
    void keepAlive(const std::string&, const std::optional<std::string>& requestID) override { fail(requestID); }
    void released(uint64_t, uint64_t) override {}
    void applyClock(const ClockAnchor&) override {}
    void close() override {}

private:
    // Every capture request fails the same way, tagged with its own requestID; a request without
    // one still gets the failure.
    void fail(const std::optional<std::string>& requestID) {
        failThrough(sink_, SystemErrorKind::captureFailed, requestID);
    }

    std::weak_ptr<SystemMessageSink> sink_;
};

}  // namespace

SystemPorts unavailableSystemPorts() {
    SystemPorts ports;
    ports.makePasteService = [](std::weak_ptr<SystemMessageSink> sink, std::shared_ptr<TargetRegistry> registry) {
        return std::make_shared<BlockingPasteService>(std::move(sink), std::move(registry));
    };
    // The factory throws rather than returning a null tap, so the caller learns at creation that
    // no hotkeys exist here.
    ports.makeHotkeyTap = [](std::weak_ptr<SystemMessageSink>,
                             std::function<void(std::string_view)>) -> std::shared_ptr<HostHotkeyTap> {
        throw std::runtime_error("no event tap on this desktop");
    };
    ports.makeCapture = [](std::weak_ptr<SystemMessageSink> sink) {
        return std::make_shared<FailingCapture>(std::move(sink));
    };
    return ports;
}

}  // namespace norvel2
