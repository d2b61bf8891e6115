/*
 * Keeps one FieldWatch per paste ID, each re-reading the captured element's value through
 * accessibility and comparing it with the start of the pasted text until a one-second deadline. A
 * watch that ends reports through `finished`, which drops the table entry and then sends one
 * verification message. Starting a second watch for the same paste stops the first.
 */
#include "Norvel2System/Paste/VerificationWatches.h"

#include "Norvel2Platform/Accessibility/Accessibility.h"
#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2System/Paste/FieldText.h"

namespace norvel2 {

namespace {
constexpr uint64_t kVerificationNS = 1'000'000'000;
constexpr size_t kVerifiedCharacters = 200;
}  // namespace

VerificationWatches::VerificationWatches(TargetPlatform platform, PasteLoop loop, PasteReport report)
    : platform_(std::move(platform)), loop_(std::move(loop)), report_(std::move(report)) {}

VerificationWatches::~VerificationWatches() { stopAll(); }

void VerificationWatches::stopAll() {
    for (auto& [id, watch] : watches_) watch->stop();
    watches_.clear();
}

void VerificationWatches::start(const CapturedTarget& target, const std::string& text, const std::string& pasteID) {
    // Only the first 200 characters of the collapsed text are compared, so a long paste is judged
    // by its start.
    const std::string wanted = FieldText::prefix(FieldText::collapsed(text), kVerifiedCharacters);
    const uint64_t deadline = loop_.now() + kVerificationNS;
    // The platform, element and identity are copied into the reader, so it does not depend on the
    // caller's target once `start` returns.
    const TargetPlatform platform = platform_;
    const std::optional<AXElement> element = target.element;
    const TargetIdentity identity = target.identity;
    // Each read checks that the pid still runs the captured application before touching the
    // element. A cannotComplete error means the application did not answer in time, so the read is
    // pending rather than unavailable.
    FieldWatch::Read read = [platform, element, identity]() -> FieldRead {
        if (!element) return FieldRead::unavailable();
        const auto current = TargetIdentity::running(*platform.applications, identity.pid);
        Accessibility* accessibility = platform.accessibility.get();
        if (!current || !(*current == identity)) return FieldRead::unavailable();
        const AXResult subrole = accessibility->copyAttributeValue(*element, ax::subrole);
        if (subrole.error == AXError::cannotComplete) return FieldRead::pending();
        // A missing or unsupported subrole is accepted, because plain fields may have none; any
        // other error makes the field unreadable.
        if (!subrole.ok() && subrole.error != AXError::noValue && subrole.error != AXError::attributeUnsupported) {
            return FieldRead::unavailable();
        }
        // A secure text field is never read, so the typed secret is not compared or kept.
        if (subrole.text() && *subrole.text() == ax::secureTextField) return FieldRead::unavailable();
        const AXResult value = accessibility->copyAttributeValue(*element, ax::value);
        if (value.error == AXError::cannotComplete) return FieldRead::pending();
        if (!value.text()) return FieldRead::unavailable();
        return FieldRead::value(*value.text());
    };
    // `this` outlives every report: a watch reports only while this table holds it.
    FieldWatch::Report report = [this, pasteID](const std::string& result, const std::optional<std::string>& reason) {
        finished(pasteID, result, reason);
    };
    auto watch = std::make_shared<FieldWatch>(loop_.loop, std::move(read), wanted, deadline, std::move(report));
    watch->start();
    // The older watch is stopped before it is replaced, so only the newest watch of a paste can
    // report.
    if (auto it = watches_.find(pasteID); it != watches_.end()) it->second->stop();
    watches_[pasteID] = watch;
}

void VerificationWatches::finished(const std::string& pasteID, const std::string& result,
                                   const std::optional<std::string>& reason) {
    // The entry is erased first, so `has` is already false when the report leaves.
    watches_.erase(pasteID);
    Schema payload;
    payload.pasteID = pasteID;
    payload.result = fromRawValue<contract::Result>(result);
    if (reason) payload.reason = fromRawValue<contract::Reason>(*reason);
    if (report_) report_(MessageType::dictatedTextVerification, payload);
}

}  // namespace norvel2
