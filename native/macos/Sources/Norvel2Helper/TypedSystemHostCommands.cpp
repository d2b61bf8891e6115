// The dispatch of the system helper's requests, on the main thread.

#include <algorithm>

#include "Norvel2Helper/TypedSystemHost.h"
#include "Norvel2Host/DecimalArguments.h"
#include "Norvel2Host/ExitStatus.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2System/Keys/SystemHotkeys.h"
#include "Norvel2System/Keys/SystemKeyNames.h"

namespace norvel2 {

namespace {

// Yields nullopt when the field is absent; otherwise the result is whatever parseUnsignedDecimal64
// returns for the text.
std::optional<uint64_t> decimalTime(const std::optional<std::string>& text) {
    return text ? parseUnsignedDecimal64(*text) : std::nullopt;
}

// Key codes 0 to 255 held now, ascending.
std::vector<int64_t> heldKeys(const Keyboard& keyboard) {
    std::vector<int64_t> held;
    // The counter is 16 bits wide so it can reach 256 and end the loop; an 8-bit counter would
    // wrap to 0 and never stop.
    for (uint16_t code = 0; code < 256; ++code) {
        // Asks the combined-session state, so a key counts as held whichever event source pressed
        // it.
        if (keyboard.keyState(EventSourceState::combinedSession, code)) held.push_back(code);
    }
    return held;
}

}  // namespace

// Runs on the main thread for each message that readerStep posted.
void TypedSystemHost::handle(const ContractMessage& message) {
    // Once an end has begun, however it began, nothing a request starts could still be answered.
    if (closing_ || exitPath_->exiting()) return;
    try {
        // Any exception from a handler stops here, so the run loop keeps serving later messages.
        dispatch(message);
    } catch (...) {
        // A request that could not be carried out gets no reply, but never ends the helper.
        writeDiagnosticLine("TYPED_REQUEST_FAILED");
    }
}

// Every message type once, and no default: a type added to the contract does not compile
// until it is served here or refused with the others.
void TypedSystemHost::dispatch(const ContractMessage& message) {
    switch (message.messageType) {
        // Clock requests, pings and readiness checks go to the shared handler, whose clock
        // callback set up in make passes new anchors to the tap and the capture engine.
        case MessageType::clockSync:
        case MessageType::clockSyncApply:
        case MessageType::ping:
        case MessageType::queryReady:
            commonRequests_->answer(message);
            return;
        // Target and screen context reads are served by the context requests, which may run on the
        // background queue and stop answering once closing_ is set.
        case MessageType::captureTarget:
            context_->captureTarget(message);
            return;
        case MessageType::readCorrectionField:
            context_->readCorrectionField(message);
            return;
        case MessageType::captureBrowserURL:
            context_->captureBrowserURL(message);
            return;
        case MessageType::captureBrowserContent:
            context_->captureBrowserContent(message);
            return;
        case MessageType::captureScreenText:
            context_->captureScreenText(message);
            return;
        case MessageType::captureScreenshot:
            context_->captureScreenshot(message);
            return;
        case MessageType::extractContextNames:
            context_->extractContextNames(message);
            return;
        case MessageType::cancelContextNames:
            context_->cancelContextNames(message);
            return;
        // Volume reads and changes are answered by the volume requests.
        case MessageType::getOutputVolume:
            volume_->getOutputVolume(message);
            return;
        case MessageType::setOutputVolume:
            volume_->setOutputVolume(message);
            return;
        // Browser access requests are answered by the browser access requests.
        case MessageType::getBrowserAccess:
            browsers_->getBrowserAccess(message);
            return;
        case MessageType::setBrowserAccess:
            browsers_->setBrowserAccess(message);
            return;
        case MessageType::shutdown:
            shutdownRequested(message);
            return;
        case MessageType::updateHotkeyConfig:
            updateHotkeyConfig(message);
            return;
        case MessageType::updateDictationState:
            updateDictationState(message);
            return;
        case MessageType::checkStaleKeys:
            checkStaleKeys(message);
            return;
        // The reader thread already reserved this paste (or refused it as busy); this call carries
        // it out.
        case MessageType::pasteText:
            pasteText(message);
            return;
        // The reader thread already marked this paste cancelled; here the paste service cancels it
        // and the host acks.
        case MessageType::cancelPaste:
            cancelPaste(message);
            return;
        case MessageType::copyText:
            copyText(message);
            return;
        case MessageType::releaseTarget:
            releaseTarget(message);
            return;
        case MessageType::prepareCapture:
            prepareCapture(message);
            return;
        case MessageType::startCapture:
            startCapture(message);
            return;
        case MessageType::stopCapture:
            stopCapture(message);
            return;
        case MessageType::cancelCapture:
            cancelCapture(message);
            return;
        case MessageType::captureKeepAlive:
            captureKeepAlive(message);
            return;
        case MessageType::getPermissions:
            getPermissions(message);
            return;
        case MessageType::requestPermissions:
            requestPermissions(message);
            return;
        case MessageType::getSystemHotkeys:
            getSystemHotkeys(message);
            return;
        case MessageType::getKeyNames:
            getKeyNames(message);
            return;

        // The inference helper's requests, and what only the helpers send.
        case MessageType::loadModel:
        case MessageType::unloadModel:
        case MessageType::prepareVocabulary:
        case MessageType::transcribe:
        case MessageType::cancelTranscription:
        case MessageType::processText:
        case MessageType::cancelTextProcessing:
        case MessageType::queryTextProcessing:
        case MessageType::activateWindow:
        case MessageType::collectGarbage:
        case MessageType::hello:
        case MessageType::heartbeat:
        case MessageType::isReady:
        case MessageType::clockSyncReply:
        case MessageType::ack:
        case MessageType::error:
        case MessageType::modelProgress:
        case MessageType::transcriptionResult:
        case MessageType::textProcessingAvailability:
        case MessageType::textProcessingResult:
        case MessageType::helperState:
        case MessageType::micSituation:
        case MessageType::keyEvent:
        case MessageType::staleKeys:
        case MessageType::targetCaptured:
        case MessageType::correctionFieldRead:
        case MessageType::browserAccess:
        case MessageType::browserURLCaptured:
        case MessageType::browserContentCaptured:
        case MessageType::screenTextCaptured:
        case MessageType::screenshotCaptured:
        case MessageType::contextNamesExtracted:
        case MessageType::pasteOutcome:
        case MessageType::pasteBlocked:
        case MessageType::dictatedTextVerification:
        case MessageType::permissions:
        case MessageType::systemHotkeys:
        case MessageType::keyNames:
        case MessageType::outputVolume:
        case MessageType::captureStarted:
        case MessageType::captureBlock:
        case MessageType::captureFailed:
        case MessageType::garbageCollected:
            fail(SystemErrorKind::unsupportedCommand, message.requestID);
            return;
    }
}

void TypedSystemHost::shutdownRequested(const ContractMessage& message) {
    // Shutdown runs first, so the paste service is closed and the clipboard is given back before
    // the ack goes out; the ack precedes exit, while the writer is still open.
    shutdown();
    send(MessageType::ack, ackRecord(MessageType::shutdown), message.requestID);
    exitPath_->exit(ExitStatus::orderly);
}

void TypedSystemHost::updateHotkeyConfig(const ContractMessage& message) {
    const auto& payload = message.payload;
    // A request missing either field gets no reply at all.
    if (!payload.shortcuts || !payload.mode) return;
    // The ack is sent even when no tap exists because it could not be started.
    if (tap_) tap_->update(*payload.shortcuts, *payload.mode);
    send(MessageType::ack, ackRecord(MessageType::updateHotkeyConfig), message.requestID);
}

void TypedSystemHost::updateDictationState(const ContractMessage& message) {
    const auto& payload = message.payload;
    // All three flags must be present; otherwise nothing is applied and no ack is sent.
    if (!payload.dictationActive || !payload.ownWindowFocused || !payload.suspended) return;
    // The registry exists only when the target platform supplied applications.
    if (registry_) registry_->setOwnWindowFocused(*payload.ownWindowFocused);
    if (tap_) tap_->update(*payload.dictationActive, *payload.ownWindowFocused, *payload.suspended);
    send(MessageType::ack, ackRecord(MessageType::updateDictationState), message.requestID);
}

void TypedSystemHost::checkStaleKeys(const ContractMessage& message) {
    const auto& keyboard = ports_.platform.keyboard;
    Schema stale;
    // Without a keyboard port the reply is an empty key list.
    stale.keys = keyboard ? heldKeys(*keyboard) : std::vector<int64_t>{};
    send(MessageType::staleKeys, std::move(stale), message.requestID);
}

void TypedSystemHost::pasteText(const ContractMessage& message) {
    const auto& payload = message.payload;
    // A paste lacking any of these fields, including the request id the paste service replies
    // with, is dropped without a reply.
    if (!payload.pasteID || !payload.sessionID || !payload.text || !payload.routing || !message.requestID) return;
    PasteRequest request;
    request.pasteID = *payload.pasteID;
    request.sessionID = *payload.sessionID;
    request.text = *payload.text;
    request.handle = payload.targetHandle;
    request.routing = *payload.routing;
    request.requestID = *message.requestID;
    // When the request gives no restore delay, 1.0 is used.
    request.restoreDelay = payload.restoreDelay.value_or(1.0);
    request.useAppleScript = payload.useAppleScript.value_or(false);
    // No ack here: the paste service sends its own replies.
    paste_->paste(request);
}

void TypedSystemHost::cancelPaste(const ContractMessage& message) {
    if (!message.payload.pasteID) return;
    paste_->cancel(*message.payload.pasteID);
    send(MessageType::ack, ackRecord(MessageType::cancelPaste), message.requestID);
}

void TypedSystemHost::copyText(const ContractMessage& message) {
    try {
        // A missing text field copies an empty string.
        paste_->copy(message.payload.text.value_or(""));
    } catch (...) {
        // systemErrorKind maps the caught exception to an error kind, falling back to
        // clipboardWriteFailed.
        fail(systemErrorKind(std::current_exception(), SystemErrorKind::clipboardWriteFailed), message.requestID);
        return;
    }
    send(MessageType::ack, ackRecord(MessageType::copyText), message.requestID);
}

void TypedSystemHost::releaseTarget(const ContractMessage& message) {
    if (!message.payload.sessionID) return;
    // The session is released in both the context requests and the paste service before the ack.
    context_->release(*message.payload.sessionID);
    paste_->release(*message.payload.sessionID);
    send(MessageType::ack, ackRecord(MessageType::releaseTarget), message.requestID);
}

void TypedSystemHost::prepareCapture(const ContractMessage& message) {
    // capture() builds the engine on first use; the engine answers these capture requests itself.
    capture().prepare(message.payload.deviceLabel, message.requestID);
}

void TypedSystemHost::startCapture(const ContractMessage& message) {
    const auto& payload = message.payload;
    if (!payload.sessionID) return;
    // AGC defaults to off, and a push-to-talk time that is missing or fails to parse reaches the
    // engine as nullopt.
    capture().start(*payload.sessionID, payload.deviceLabel, payload.agc.value_or(false),
                    decimalTime(payload.pushToTalkKeyNS), message.requestID);
}

void TypedSystemHost::stopCapture(const ContractMessage& message) {
    const auto& payload = message.payload;
    if (!payload.sessionID) return;
    // The cut time is parsed the same way as the push-to-talk time; nullopt when absent or
    // unparsable.
    capture().stop(*payload.sessionID, MessageType::stopCapture, message.requestID, decimalTime(payload.cutAtNS));
}

void TypedSystemHost::cancelCapture(const ContractMessage& message) {
    if (!message.payload.sessionID) return;
    // A cancel goes through the same stop path, tagged cancelCapture and without a cut time.
    capture().stop(*message.payload.sessionID, MessageType::cancelCapture, message.requestID, std::nullopt);
}

void TypedSystemHost::captureKeepAlive(const ContractMessage& message) {
    if (!message.payload.sessionID) return;
    capture().keepAlive(*message.payload.sessionID, message.requestID);
}

void TypedSystemHost::getPermissions(const ContractMessage& message) {
    send(MessageType::permissions, permissions(), message.requestID);
}

void TypedSystemHost::requestPermissions(const ContractMessage& message) {
    if (!message.payload.permissions) return;
    // A permissions field that is not an enum array gets no reply.
    const auto* list = message.payload.permissions->asEnumArray();
    if (!list) return;
    auto asked = [&](PermissionKind kind) { return std::find(list->begin(), list->end(), kind) != list->end(); };
    const auto& platform = ports_.platform.permissions;
    // The accessibility and screen capture prompts are only started; the reply below reports the
    // states as they are right away.
    if (asked(PermissionKind::accessibility) && platform) platform->promptForAccessibility();
    if (asked(PermissionKind::screenCapture) && platform) platform->requestScreenCapture();
    // Microphone access is requested only while undetermined; in every other case the reply goes
    // out at once.
    if (asked(PermissionKind::microphone) && permissionStates().microphone == PermissionState::notDetermined) {
        // The answer comes on any thread; the reply goes out from the main thread.
        std::weak_ptr<TypedSystemHost> weak = weak_from_this();
        auto* mainLoop = &mainLoop_;
        // The answer's value is ignored: the reply re-reads all permissions, and the weak pointer
        // means nothing is sent once the host is gone.
        auto answered = [weak, mainLoop, requestID = message.requestID](bool) {
            mainLoop->async([weak, requestID] {
                if (auto self = weak.lock()) self->send(MessageType::permissions, self->permissions(), requestID);
            });
        };
        if (platform) {
            platform->requestMicrophoneAccess(answered);
        } else {
            // Without a permissions port the answer comes at once, but the reply is still posted
            // to the main loop and goes out after this handler returns.
            answered(false);
        }
        return;
    }
    send(MessageType::permissions, permissions(), message.requestID);
}

void TypedSystemHost::getSystemHotkeys(const ContractMessage& message) {
    const auto& keyboard = ports_.platform.keyboard;
    // No keyboard port, or a failed read, gives available false with an empty list.
    const auto hotkeys = keyboard ? SystemHotkeys::read(*keyboard) : std::nullopt;
    Schema reply;
    reply.available = hotkeys.has_value();
    reply.systemHotkeys = hotkeys.value_or(std::vector<SystemHotkey>{});
    send(MessageType::systemHotkeys, std::move(reply), message.requestID);
}

void TypedSystemHost::getKeyNames(const ContractMessage& message) {
    const auto& keyboard = ports_.platform.keyboard;
    Schema reply;
    // Without a keyboard port the key names are an empty list.
    reply.keyNames = keyboard ? SystemKeyNames::read(*keyboard) : std::vector<KeyName>{};
    send(MessageType::keyNames, std::move(reply), message.requestID);
}

}  // namespace norvel2
