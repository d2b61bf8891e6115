/*
 * Serves the helper's context requests on the main thread. Target capture and the correction field
 * are answered at once from the target registry. Each of the four slower queries is described by a
 * Query (reply type, busy flag, permission member, re-check rules, token map) and goes through
 * runContextQuery, then finishContextQuery. Name extraction follows the same pattern with its own
 * flag and tokens. Cancel tokens are shared between the maps here and the background readers, so
 * release and the shutdown calls can stop reads in flight.
 */
#include "Norvel2Helper/ContextRequests.h"

#include <utility>
#include <vector>

#include <unicode/unistr.h>

#include "Norvel2Contract/Acknowledgement.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Text/UnicodeScalars.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"
#include "Norvel2System/Screen/ContextNames.h"

namespace norvel2 {

namespace {

// The contract's bound for a name or identifier, in Unicode scalars.
constexpr std::size_t maximumIdentifierScalars = 256;

// The map is moved out and cleared before any token is cancelled, so the caller's map is already
// empty while the cancels run; clear is needed because a moved-from map is only valid, not
// guaranteed empty.
void cancelAndClear(ContextRequests::Tokens& requests) {
    auto tokens = std::move(requests);
    requests.clear();
    for (auto& [session, token] : tokens) token->cancel();
}

// Only the status is set; every other field keeps its default.
FastContext unavailableContext() {
    FastContext context;
    context.status = FastContextStatus::unavailable;
    return context;
}

// The fast context of a query's read: its value in `field`, or none when it found nothing.
template <class Value>
std::optional<FastContext> foundContext(std::optional<Value> FastContext::*field, std::optional<Value> value) {
    // A reader that returns nothing gives no context here, and finishContextQuery turns that into
    // an unavailable reply.
    if (!value) return std::nullopt;
    FastContext context;
    context.status = FastContextStatus::available;
    context.*field = std::move(value);
    return context;
}

// The reply of a context read: the session and its fast context.
Schema sessionContext(const std::string& sessionID, FastContext fastContext) {
    Schema reply;
    reply.sessionID = sessionID;
    reply.fastContext = std::move(fastContext);
    return reply;
}

// Valid UTF-8 is returned unchanged; anything else goes through repairUTF8.
std::string wellFormed(const std::string& text) { return isWellFormedUTF8(text) ? text : repairUTF8(text); }

std::optional<std::string> wellFormed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return wellFormed(*text);
}

// Counts Unicode scalars, not bytes: a name of 300 scalars keeps its first 256, rebuilt through an
// ICU string and encoded back to UTF-8; text at or under the count is returned as it is.
std::string firstScalars(const std::string& text, std::size_t count) {
    const auto scalars = unicodeScalars(text);
    if (scalars.size() <= count) return text;
    icu::UnicodeString cut;
    for (std::size_t i = 0; i < count; ++i) cut.append(scalars[i]);
    std::string result;
    cut.toUTF8String(result);
    return result;
}

// Queues a read or an extraction on the background queue: false when it could not be queued (no
// thread to run it, no memory), which leaves nothing of it behind there.
bool startInBackground(const std::function<bool()>& queue) {
    try {
        // The callable returns whatever async returned, so both a false result and an exception
        // mean the work is not queued.
        return queue();
    } catch (...) {
        reportCaughtError("context", std::current_exception());
        return false;
    }
}

Schema namesReply(const std::string& sessionID, bool available, std::vector<std::string> names) {
    Schema reply;
    reply.sessionID = sessionID;
    reply.available = available;
    reply.names = std::move(names);
    return reply;
}

}  // namespace

// The constructor is private; the shared_ptr that make returns is what weak_from_this relies on in
// the queued reads.
std::shared_ptr<ContextRequests> ContextRequests::make(Readers readers, Environment environment) {
    return std::shared_ptr<ContextRequests>(new ContextRequests(std::move(readers), std::move(environment)));
}

ContextRequests::ContextRequests(Readers readers, Environment environment)
    : readers_(std::move(readers)), environment_(std::move(environment)) {}

App ContextRequests::capturedApplication(const RunningApplication& app) {
    // Another application's metadata: nothing in it may make the reply break the contract.
    std::string name = app.localizedName ? wellFormed(*app.localizedName) : std::string();
    // Also covers a name that is empty after repair, not only an absent one.
    if (name.empty()) name = "Anwendung";
    App described;
    described.name = firstScalars(name, maximumIdentifierScalars);
    if (app.bundleIdentifier) {
        std::string bundle = wellFormed(*app.bundleIdentifier);
        const auto length = unicodeScalars(bundle).size();
        // Unlike the name, a bundle id that is too long is dropped, not cut: 0 scalars or more
        // than 256 leaves bundleID unset.
        if (length >= 1 && length <= maximumIdentifierScalars) described.bundleID = std::move(bundle);
    }
    return described;
}

void ContextRequests::reply(MessageType type, Schema payload, const std::optional<std::string>& requestID) const {
    sendThrough(environment_.sink, type, std::move(payload), requestID);
}

bool ContextRequests::screenCaptureAllowed() const {
    // Without a permissions object, screen capture always counts as refused.
    return readers_.permissions && readers_.permissions->screenCaptureAllowed();
}

// Each query's read runs on the background queue; without its reader it finds nothing.

void ContextRequests::captureBrowserURL(const ContractMessage& message) {
    // The browser URL is not re-checked for the front application or for Screen Recording, and it
    // has no cancel tokens.
    const Query query{.event = MessageType::browserURLCaptured,
                      .busy = &ContextRequests::browserBusy_,
                      .allowed = &CapturedTarget::browserURLAllowed,
                      .frontmost = false,
                      .screen = false,
                      .cancellations = nullptr};
    // The reader is copied into the read; this read ignores the cancellation token.
    runContextQuery(message, query, [reader = readers_.browserURL](const CapturedTarget& target, auto&) {
        return reader ? foundContext(&FastContext::browserURL, wellFormed(reader(target))) : std::nullopt;
    });
}

void ContextRequests::captureBrowserContent(const ContractMessage& message) {
    const Query query{.event = MessageType::browserContentCaptured,
                      .busy = &ContextRequests::browserContentBusy_,
                      .allowed = &CapturedTarget::browserContentAllowed,
                      .frontmost = true,
                      .screen = false,
                      .cancellations = nullptr};
    // A request without consent passes an empty list to the reader.
    auto consent = message.payload.browserConsent.value_or(std::vector<BrowserID>{});
    runContextQuery(message, query, [reader = readers_.browserContent, consent](const CapturedTarget& target, auto&) {
        return reader ? foundContext(&FastContext::inputFieldText, wellFormed(reader(target, consent))) : std::nullopt;
    });
}

void ContextRequests::captureScreenText(const ContractMessage& message) {
    const Query query{.event = MessageType::screenTextCaptured,
                      .busy = &ContextRequests::screenBusy_,
                      .allowed = &CapturedTarget::screenOCRAllowed,
                      .frontmost = false,
                      .screen = true,
                      .cancellations = &ContextRequests::screenRequests_};
    // Screen text gets the token, and its token lives in screenRequests_, so release and
    // cancelScreenReads can stop it.
    runContextQuery(message, query, [reader = readers_.screenText](const CapturedTarget& target, auto& cancellation) {
        return reader ? foundContext(&FastContext::screenText, wellFormed(reader(target, cancellation))) : std::nullopt;
    });
}

void ContextRequests::captureScreenshot(const ContractMessage& message) {
    const Query query{.event = MessageType::screenshotCaptured,
                      .busy = &ContextRequests::screenshotBusy_,
                      .allowed = &CapturedTarget::screenScreenshotAllowed,
                      .frontmost = false,
                      .screen = true,
                      .cancellations = &ContextRequests::screenshotRequests_};
    runContextQuery(message, query, [reader = readers_.screenshot](const CapturedTarget& target, auto& cancellation) {
        // A screenshot is not text, so it skips the UTF-8 repair the other readers get.
        return reader ? foundContext(&FastContext::screenshot, reader(target, cancellation)) : std::nullopt;
    });
}

void ContextRequests::cancelContextNames(const ContractMessage& message) {
    // An unknown or missing session still gets the acknowledgement below.
    if (message.payload.sessionID) {
        auto found = nameRequests_.find(*message.payload.sessionID);
        // The token stays until the extraction ends; its reply says "available": false.
        if (found != nameRequests_.end()) found->second->cancel();
    }
    reply(MessageType::ack, ackRecord(MessageType::cancelContextNames), message.requestID);
}

void ContextRequests::captureTarget(const ContractMessage& message) {
    const auto& payload = message.payload;
    // A request without a session gets no reply.
    if (!payload.sessionID) return;
    const std::string& sessionID = *payload.sessionID;
    if (!readers_.registry) {
        reply(MessageType::targetCaptured, sessionContext(sessionID, unavailableContext()), message.requestID);
        return;
    }
    TargetCaptureOptions options;
    // When capture is absent or disabled, every option keeps its default; selectedText and
    // cursorPosition are taken as given, and each other switch counts as off when absent.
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
    // Independent of the context switches.
    options.observeCorrections = payload.observeCorrections.value_or(false);
    const auto capture = readers_.registry->capture(sessionID, options);
    Schema captured = sessionContext(sessionID, capture.context);
    // The reply carries the handle and the app only when the registry returned both; otherwise it
    // carries only the session and the context.
    if (capture.handle && capture.target) {
        captured.targetHandle = *capture.handle;
        captured.app = capturedApplication(capture.target->app);
    }
    reply(MessageType::targetCaptured, std::move(captured), message.requestID);
}

void ContextRequests::readCorrectionField(const ContractMessage& message) {
    const auto& payload = message.payload;
    // A request missing either the session or the handle is dropped without a reply.
    if (!payload.sessionID || !payload.targetHandle) return;
    Schema read;
    read.sessionID = payload.sessionID;
    read.targetHandle = payload.targetHandle;
    if (readers_.registry) {
        read.field = readers_.registry->readCorrectionField(*payload.targetHandle, *payload.sessionID);
    } else {
        read.field = Field{.status = contract::FieldStatus::unavailable};
    }
    reply(MessageType::correctionFieldRead, std::move(read), message.requestID);
}

void ContextRequests::runContextQuery(const ContractMessage& message, const Query& query, Read read) {
    const auto& payload = message.payload;
    // As in the other requests, a missing session or handle means no reply at all.
    if (!payload.sessionID || !payload.targetHandle) return;
    const std::string sessionID = *payload.sessionID;
    const std::string handle = *payload.targetHandle;
    // Captures by reference, so it is only called within this function.
    auto answerUnavailable = [&] {
        reply(query.event, sessionContext(sessionID, unavailableContext()), message.requestID);
    };

    // Refused at once, touching no state, in this order.
    if (this->*query.busy || !readers_.registry) return answerUnavailable();
    const auto target = readers_.registry->resolve(handle, sessionID);
    if (!target) return answerUnavailable();
    if (!((*target).*query.allowed) || !target->element) return answerUnavailable();
    if (readers_.registry->blocked(*target)) return answerUnavailable();
    if (query.screen && !screenCaptureAllowed()) return answerUnavailable();

    // Set before queueing; cleared either in finishContextQuery on the main loop or just below if
    // queueing fails.
    this->*query.busy = true;
    auto token = ScreenContextCancellation::make();
    // Because the busy flag admits one read per kind, each token map holds at most one token put
    // there by this path.
    if (query.cancellations) (this->*query.cancellations)[sessionID] = token;

    std::weak_ptr<ContextRequests> weak = weak_from_this();
    auto* mainLoop = environment_.mainLoop;
    // The outer lambda captures by reference, which holds because startInBackground calls it
    // before returning.
    const bool started = startInBackground([&] {
        // The work item gets copies of the target, the query and the strings, plus the shared
        // token and the weak pointer, so it reads nothing from this object.
        return environment_.background->async([weak, mainLoop, read = std::move(read), token, target = *target, query,
                                               sessionID, handle, requestID = message.requestID] {
            std::optional<FastContext> value;
            try {
                // The same token object that release or cancelScreenReads cancels on the main
                // thread reaches the reader here.
                value = read(target, *token);
            } catch (...) {
                // A reader that failed found nothing; the answer still comes.
                writeDiagnosticLine("CONTEXT_READ_FAILED");
            }
            // mutable lets the result be moved into finishContextQuery; if the object is gone by
            // then, the result is dropped and no reply is sent.
            mainLoop->async([weak, query, sessionID, handle, requestID, value = std::move(value)]() mutable {
                if (auto self = weak.lock())
                    self->finishContextQuery(query, sessionID, handle, requestID, std::move(value));
            });
        });
    });
    if (started) return;
    // No read runs: nothing of it stays, and the request is answered as one that found nothing.
    this->*query.busy = false;
    if (query.cancellations) (this->*query.cancellations).erase(sessionID);
    answerUnavailable();
}

void ContextRequests::finishContextQuery(const Query& query, const std::string& sessionID, const std::string& handle,
                                         const std::optional<std::string>& requestID,
                                         std::optional<FastContext> value) {
    // The flag and the token are cleared before the closing check, so a read that ends during
    // shutdown still frees its kind.
    this->*query.busy = false;
    // Removed, not cancelled: the read is over.
    if (query.cancellations) (this->*query.cancellations).erase(sessionID);
    if (environment_.closing()) return;

    // The target is checked afresh: it may have gone, changed or left the front meanwhile.
    bool usable = value.has_value();
    std::optional<CapturedTarget> target;
    // Resolved again from the handle and the session, because the target captured before the read
    // may no longer match.
    if (usable) target = readers_.registry->resolve(handle, sessionID);
    usable = usable && target && !readers_.registry->blocked(*target);
    // Only browser content needs this: the target's process must still be the front application's,
    // compared by process identifier.
    if (usable && query.frontmost) {
        const auto front = readers_.applications ? readers_.applications->frontmostApplication() : std::nullopt;
        usable = front && front->processIdentifier == target->app.processIdentifier;
    }
    if (usable && query.screen) usable = screenCaptureAllowed();

    // For example, a URL was read but the target is now blocked: the value is discarded and the
    // reply is unavailable.
    reply(query.event, sessionContext(sessionID, usable ? std::move(*value) : unavailableContext()), requestID);
}

void ContextRequests::extractContextNames(const ContractMessage& message) {
    const auto& payload = message.payload;
    if (!payload.sessionID || !payload.texts) return;
    const std::string sessionID = *payload.sessionID;
    // A busy extraction and a missing tagger get the same reply: "available": false with no names.
    if (namesBusy_ || !readers_.nameTagger) {
        reply(MessageType::contextNamesExtracted, namesReply(sessionID, false, {}), message.requestID);
        return;
    }
    namesBusy_ = true;
    auto token = ScreenContextCancellation::make();
    // Registered so that cancelContextNames can reach this extraction by its session.
    nameRequests_[sessionID] = token;
    std::weak_ptr<ContextRequests> weak = weak_from_this();
    auto tagger = readers_.nameTagger;
    // The tagger and the clock are copied as shared pointers so that the background work holds
    // them itself.
    auto clock = environment_.clock;
    auto* mainLoop = environment_.mainLoop;
    const bool started = startInBackground([&] {
        return environment_.background->async(
            [weak, tagger, clock, mainLoop, token, sessionID, texts = *payload.texts, requestID = message.requestID] {
                std::vector<std::string> names;
                try {
                    // The extraction gets the token and may stop early when cancelContextNames
                    // cancels it.
                    names = ContextNames::extract(texts, *token, *tagger, *clock);
                } catch (...) {
                    // An extraction that failed found nothing; the reply still comes.
                    writeDiagnosticLine("CONTEXT_NAMES_FAILED");
                }
                mainLoop->async([weak, token, sessionID, names = std::move(names), requestID] {
                    auto self = weak.lock();
                    if (!self) return;
                    // Cleared before the closing check, so the flag never stays set after
                    // shutdown.
                    self->namesBusy_ = false;
                    self->nameRequests_.erase(sessionID);
                    if (self->environment_.closing()) return;
                    // Availability follows the token, not the result: a cancelled extraction
                    // replies "available": false even when it found some names.
                    self->reply(MessageType::contextNamesExtracted, namesReply(sessionID, !token->isCancelled(), names),
                                requestID);
                });
            });
    });
    if (started) return;
    // No extraction runs: nothing of it stays, and the request is answered as a busy one is.
    namesBusy_ = false;
    nameRequests_.erase(sessionID);
    reply(MessageType::contextNamesExtracted, namesReply(sessionID, false, {}), message.requestID);
}

void ContextRequests::release(const std::string& sessionID) {
    // Only screenshot and screen-text reads; the browser queries have no tokens, and name
    // extraction is left running.
    for (auto* requests : {&screenshotRequests_, &screenRequests_}) {
        auto found = requests->find(sessionID);
        if (found == requests->end()) continue;
        auto token = found->second;
        // The entry is erased before cancel, so finishContextQuery's erase later finds nothing to
        // remove.
        requests->erase(found);
        token->cancel();
    }
}

// Browser queries cannot be cancelled, and screen-text reads are left to cancelScreenReads.
void ContextRequests::cancelNamesAndScreenshots() {
    cancelAndClear(nameRequests_);
    cancelAndClear(screenshotRequests_);
}

void ContextRequests::cancelScreenReads() { cancelAndClear(screenRequests_); }

}  // namespace norvel2
