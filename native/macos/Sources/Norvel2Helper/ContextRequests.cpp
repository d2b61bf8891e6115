#include "Norvel2Helper/ContextRequests.h"

#include <utility>
#include <vector>

#include <unicode/unistr.h>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Text/UnicodeScalars.h"
#include "Norvel2System/Screen/ContextNames.h"

namespace norvel2 {

namespace {

void cancelAndClear(std::map<std::string, std::shared_ptr<ScreenContextCancellation>>& requests) {
    auto tokens = std::move(requests);
    requests.clear();
    for (auto& [session, token] : tokens) token->cancel();
}

const nlohmann::json unavailable = {{"status", "unavailable"}};

// The application's name for "TargetCaptured": "Anwendung" when it has none, at most 256
// Unicode scalars.
std::string applicationName(const std::optional<std::string>& localized) {
    if (!localized || localized->empty()) return "Anwendung";
    const auto scalars = unicodeScalars(*localized);
    if (scalars.size() <= 256) return *localized;
    icu::UnicodeString cut;
    for (std::size_t i = 0; i < 256; ++i) cut.append(scalars[i]);
    std::string text;
    cut.toUTF8String(text);
    return text;
}

}  // namespace

std::shared_ptr<ContextRequests> ContextRequests::make(Readers readers, Environment environment) {
    return std::shared_ptr<ContextRequests>(new ContextRequests(std::move(readers), std::move(environment)));
}

ContextRequests::ContextRequests(Readers readers, Environment environment)
    : readers_(std::move(readers)), environment_(std::move(environment)) {}

bool ContextRequests::handle(const ContractMessage& message) {
    const auto& payload = message.payload;
    const auto& reply = environment_.reply;
    switch (message.messageType) {
        case MessageType::captureTarget:
            captureTarget(message);
            return true;
        case MessageType::readCorrectionField:
            if (!payload.sessionID || !payload.targetHandle) return true;
            reply(MessageType::correctionFieldRead,
                  {{"sessionId", *payload.sessionID},
                   {"targetHandle", *payload.targetHandle},
                   {"field", readers_.registry
                                 ? readers_.registry->readCorrectionField(*payload.targetHandle, *payload.sessionID)
                                 : unavailable}},
                  message.requestID);
            return true;
        case MessageType::captureBrowserURL:
        case MessageType::captureBrowserContent:
        case MessageType::captureScreenText:
        case MessageType::captureScreenshot: {
            if (!payload.sessionID || !payload.targetHandle) return true;
            const MessageType event =
                message.messageType == MessageType::captureBrowserURL       ? MessageType::browserURLCaptured
                : message.messageType == MessageType::captureBrowserContent ? MessageType::browserContentCaptured
                : message.messageType == MessageType::captureScreenText     ? MessageType::screenTextCaptured
                                                                            : MessageType::screenshotCaptured;
            reply(event, {{"sessionId", *payload.sessionID}, {"fastContext", unavailable}}, message.requestID);
            return true;
        }
        case MessageType::extractContextNames:
            extractNames(message);
            return true;
        case MessageType::cancelContextNames:
            if (payload.sessionID) {
                auto found = nameRequests_.find(*payload.sessionID);
                if (found != nameRequests_.end()) found->second->cancel();
            }
            reply(MessageType::ack, ackPayload(MessageType::cancelContextNames), message.requestID);
            return true;
        default:
            return false;
    }
}

void ContextRequests::captureTarget(const ContractMessage& message) {
    const auto& payload = message.payload;
    if (!payload.sessionID) return;
    const std::string& sessionID = *payload.sessionID;
    if (!readers_.registry) {
        environment_.reply(MessageType::targetCaptured, {{"sessionId", sessionID}, {"fastContext", unavailable}},
                           message.requestID);
        return;
    }
    TargetCaptureOptions options;
    if (payload.contextCapture && payload.contextCapture->enabled) {
        const auto& wanted = *payload.contextCapture;
        options.captureSelectedText = wanted.selectedText;
        options.captureCursorPosition = wanted.cursorPosition;
        options.captureApplication = wanted.application.value_or(false);
        options.captureClipboard = wanted.clipboard.value_or(false);
        options.captureInputField = wanted.inputField.value_or(false);
        options.captureAXTreeNames = wanted.axTreeNames.value_or(false);
        options.captureBrowserURL = wanted.url.value_or(false);
        options.captureScreenOCR = wanted.screenOCR.value_or(false);
        options.captureOCRFallback = wanted.ocrFallback.value_or(false);
        options.captureScreenshot = wanted.screenshot.value_or(false);
    }
    options.observeCorrections = payload.observeCorrections.value_or(false);
    const auto capture = readers_.registry->capture(sessionID, options);
    nlohmann::json reply = {{"sessionId", sessionID}, {"fastContext", capture.context}};
    if (capture.handle && capture.target) {
        reply["targetHandle"] = *capture.handle;
        const auto& app = capture.target->app;
        nlohmann::json described = {{"name", applicationName(app.localizedName)}};
        if (app.bundleIdentifier && !app.bundleIdentifier->empty()) described["bundleId"] = *app.bundleIdentifier;
        reply["app"] = std::move(described);
    }
    environment_.reply(MessageType::targetCaptured, std::move(reply), message.requestID);
}

void ContextRequests::extractNames(const ContractMessage& message) {
    const auto& payload = message.payload;
    if (!payload.sessionID || !payload.texts) return;
    const std::string sessionID = *payload.sessionID;
    if (namesBusy_ || !readers_.nameTagger) {
        environment_.reply(MessageType::contextNamesExtracted,
                           {{"sessionId", sessionID}, {"available", false}, {"names", nlohmann::json::array()}},
                           message.requestID);
        return;
    }
    namesBusy_ = true;
    auto token = ScreenContextCancellation::make();
    nameRequests_[sessionID] = token;
    std::weak_ptr<ContextRequests> weak = weak_from_this();
    auto tagger = readers_.nameTagger;
    auto clock = environment_.clock;
    auto* mainLoop = environment_.mainLoop;
    environment_.background->async([weak, tagger, clock, mainLoop, token, sessionID, texts = *payload.texts,
                                    requestID = message.requestID] {
        std::vector<std::string> names;
        try {
            names = ContextNames::extract(texts, *token, *tagger, *clock);
        } catch (...) {
            // An extraction that failed found nothing; the reply still comes.
            writeDiagnosticLine("CONTEXT_NAMES_FAILED");
        }
        mainLoop->async([weak, token, sessionID, names = std::move(names), requestID] {
            auto self = weak.lock();
            if (!self) return;
            self->namesBusy_ = false;
            self->nameRequests_.erase(sessionID);
            if (self->environment_.closing()) return;
            self->environment_.reply(MessageType::contextNamesExtracted,
                                     {{"sessionId", sessionID}, {"available", !token->isCancelled()}, {"names", names}},
                                     requestID);
        });
    });
}

void ContextRequests::release(const std::string& sessionID) {
    for (auto* requests : {&screenshotRequests_, &screenRequests_}) {
        auto found = requests->find(sessionID);
        if (found == requests->end()) continue;
        auto token = found->second;
        requests->erase(found);
        token->cancel();
    }
}

void ContextRequests::cancelNamesAndScreenshots() {
    cancelAndClear(nameRequests_);
    cancelAndClear(screenshotRequests_);
}

void ContextRequests::cancelScreenReads() { cancelAndClear(screenRequests_); }

}  // namespace norvel2
