// The dispatch of the system helper's requests, on the main thread.

#include <algorithm>

#include "Norvel2Helper/TypedSystemHost.h"
#include "Norvel2Host/DecimalArguments.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"

namespace norvel2 {

void TypedSystemHost::handle(const ContractMessage& message) {
    // Once an end has begun, however it began, nothing a request starts could still be answered.
    if (closing_ || exitPath_->exiting()) return;
    const auto& payload = message.payload;
    const auto& requestID = message.requestID;
    try {
        if (commonRequests_->answer(message)) return;
        if (context_->handle(message) || volume_->handle(message) || browsers_->handle(message)) return;
        switch (message.messageType) {
            case MessageType::shutdown:
                shutdown();
                send(MessageType::ack, ackRecord(MessageType::shutdown), requestID);
                exitPath_->exit(0);
                return;
            case MessageType::updateHotkeyConfig:
                if (!payload.shortcuts || !payload.mode) return;
                if (tap_) tap_->update(*payload.shortcuts, *payload.mode);
                send(MessageType::ack, ackRecord(MessageType::updateHotkeyConfig), requestID);
                return;
            case MessageType::updateDictationState:
                if (!payload.dictationActive || !payload.ownWindowFocused || !payload.suspended) return;
                if (registry_) registry_->setOwnWindowFocused(*payload.ownWindowFocused);
                if (tap_) tap_->update(*payload.dictationActive, *payload.ownWindowFocused, *payload.suspended);
                send(MessageType::ack, ackRecord(MessageType::updateDictationState), requestID);
                return;
            case MessageType::checkStaleKeys: {
                Schema stale;
                stale.keys = ports_.platform.heldKeys();
                send(MessageType::staleKeys, std::move(stale), requestID);
                return;
            }
            case MessageType::pasteText:
                pasteText(message);
                return;
            case MessageType::cancelPaste:
                if (!payload.pasteID) return;
                paste_->cancel(*payload.pasteID);
                send(MessageType::ack, ackRecord(MessageType::cancelPaste), requestID);
                return;
            case MessageType::copyText:
                try {
                    paste_->copy(payload.text.value_or(""));
                } catch (...) {
                    fail(systemErrorKind(std::current_exception(), SystemErrorKind::clipboardWriteFailed),
                               requestID);
                    return;
                }
                send(MessageType::ack, ackRecord(MessageType::copyText), requestID);
                return;
            case MessageType::releaseTarget:
                if (!payload.sessionID) return;
                context_->release(*payload.sessionID);
                paste_->release(*payload.sessionID);
                send(MessageType::ack, ackRecord(MessageType::releaseTarget), requestID);
                return;
            case MessageType::prepareCapture:
            case MessageType::startCapture:
            case MessageType::stopCapture:
            case MessageType::cancelCapture:
            case MessageType::captureKeepAlive:
                captureRequest(message);
                return;
            case MessageType::getPermissions:
                send(MessageType::permissions, permissions(), requestID);
                return;
            case MessageType::requestPermissions:
                requestPermissions(message);
                return;
            case MessageType::getSystemHotkeys:
            case MessageType::getKeyNames:
                systemInformation(message);
                return;
            default:
                fail(SystemErrorKind::unsupportedCommand, requestID);
                return;
        }
    } catch (...) {
        // A request that could not be carried out gets no reply, but never ends the helper.
        writeDiagnosticLine("TYPED_REQUEST_FAILED");
    }
}

void TypedSystemHost::pasteText(const ContractMessage& message) {
    const auto& payload = message.payload;
    if (!payload.pasteID || !payload.sessionID || !payload.text || !payload.routing || !message.requestID) return;
    PasteRequest request;
    request.pasteID = *payload.pasteID;
    request.sessionID = *payload.sessionID;
    request.text = *payload.text;
    request.handle = payload.targetHandle;
    request.routing = std::string(rawValue(*payload.routing));
    request.requestID = *message.requestID;
    request.restoreDelay = payload.restoreDelay.value_or(1.0);
    request.useAppleScript = payload.useAppleScript.value_or(false);
    paste_->paste(request);
}

void TypedSystemHost::captureRequest(const ContractMessage& message) {
    const auto& payload = message.payload;
    const auto& requestID = message.requestID;
    auto time = [](const std::optional<std::string>& text) -> std::optional<uint64_t> {
        return text ? parseUnsignedDecimal64(*text) : std::nullopt;
    };
    if (message.messageType == MessageType::prepareCapture) {
        capture().prepare(payload.deviceLabel, requestID);
        return;
    }
    if (!payload.sessionID) return;
    const std::string& sessionID = *payload.sessionID;
    switch (message.messageType) {
        case MessageType::startCapture:
            capture().start(sessionID, payload.deviceLabel, payload.agc.value_or(false), time(payload.pushToTalkKeyNS),
                            requestID);
            return;
        case MessageType::stopCapture:
            capture().stop(sessionID, MessageType::stopCapture, requestID, time(payload.cutAtNS));
            return;
        case MessageType::cancelCapture:
            capture().stop(sessionID, MessageType::cancelCapture, requestID, std::nullopt);
            return;
        case MessageType::captureKeepAlive:
            capture().keepAlive(sessionID, requestID);
            return;
        default:
            return;
    }
}

void TypedSystemHost::requestPermissions(const ContractMessage& message) {
    if (!message.payload.permissions) return;
    const auto* list = message.payload.permissions->asEnumArray();
    if (!list) return;
    auto asked = [&](PermissionKind kind) { return std::find(list->begin(), list->end(), kind) != list->end(); };
    auto& platform = ports_.platform;
    if (asked(PermissionKind::accessibility)) platform.promptForAccessibility();
    if (asked(PermissionKind::screenCapture)) platform.requestScreenCapture();
    if (asked(PermissionKind::microphone) && platform.microphonePermission() == PermissionState::notDetermined) {
        std::weak_ptr<TypedSystemHost> weak = weak_from_this();
        auto* mainLoop = &mainLoop_;
        platform.requestMicrophoneAccess([weak, mainLoop, requestID = message.requestID] {
            mainLoop->async([weak, requestID] {
                if (auto self = weak.lock()) self->send(MessageType::permissions, self->permissions(), requestID);
            });
        });
        return;
    }
    send(MessageType::permissions, permissions(), message.requestID);
}

void TypedSystemHost::systemInformation(const ContractMessage& message) {
    const auto& platform = ports_.platform;
    if (message.messageType == MessageType::getSystemHotkeys) {
        const auto hotkeys = platform.systemHotkeys();
        Schema reply;
        reply.available = hotkeys.has_value();
        reply.systemHotkeys.emplace();
        if (hotkeys) {
            for (const auto& [keyCode, modifiers] : *hotkeys)
                reply.systemHotkeys->push_back(SystemHotkey{.keyCode = keyCode, .modifiers = modifiers});
        }
        send(MessageType::systemHotkeys, std::move(reply), message.requestID);
        return;
    }
    Schema reply;
    reply.keyNames.emplace();
    for (auto& [keyCode, name] : platform.keyNames())
        reply.keyNames->push_back(KeyName{.keyCode = keyCode, .name = std::move(name)});
    send(MessageType::keyNames, std::move(reply), message.requestID);
}

}  // namespace norvel2
