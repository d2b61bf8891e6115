/*
 * Builds the table of contract test cases from a hand-written description of every message
 * payload. Payload shapes are composed from Form values with small factory helpers, and messages()
 * pairs each wire name with its requestId rule and payload form. minimal builds the smallest value
 * a form accepts. variants derives values at and just past each bound, plus wrong-type values,
 * each with its expected verdict, and messageCases wraps them in envelopes. cases() builds the
 * whole list once and keeps it, while messageRows and minimalFrame expose the message list and
 * single minimal frames.
 */
#include "ContractLimitsTable.h"

#include <cstdint>
#include <map>
#include <stdexcept>

namespace norvel2::limits {
namespace {

using nlohmann::json;

// Form is declared ahead because Field and Form refer to each other through F. Forms are shared as
// const pointers, so one definition such as identifier can appear in many messages.
struct Form;
using F = std::shared_ptr<const Form>;

// required decides whether minimal includes the key and whether a "without required" case is
// derived for it.
struct Field {
    std::string key;
    F form;
    bool required;
};

struct Form {
    // Which other members apply depends on kind: min and max for string, integer, number and list,
    // values for enumeration, item for list, fields for object, and alternatives for choice.
    // Decimal and boolean forms use none of them.
    enum class Kind { string, decimal, integer, number, boolean, enumeration, list, object, choice } kind;
    std::optional<double> min;  // length, value or item count
    // An absent bound means unbounded. String lengths count characters, as the astral cases in
    // variants expect: n four-byte characters must behave like n ASCII ones.
    std::optional<double> max;
    std::vector<std::string> values;
    F item;
    std::vector<Field> fields;
    // minimal uses only the first alternative, while variants expands every alternative.
    std::vector<F> alternatives;
};

using Kind = Form::Kind;
using Bound = std::optional<double>;

// make moves the Form into a shared const object. Each helper below fills only the members its
// kind uses and leaves the rest empty.
F make(Form form) { return std::make_shared<const Form>(std::move(form)); }
F str(Bound min = {}, Bound max = {}) { return make({Kind::string, min, max, {}, {}, {}, {}}); }
F decimal() { return make({Kind::decimal, {}, {}, {}, {}, {}, {}}); }
// Integer forms always carry both bounds, because variants reads them without checking.
F integer(double min, double max) { return make({Kind::integer, min, max, {}, {}, {}, {}}); }
F number(Bound min, Bound max = {}) { return make({Kind::number, min, max, {}, {}, {}, {}}); }
F boolean() { return make({Kind::boolean, {}, {}, {}, {}, {}, {}}); }
F oneOf(std::vector<std::string> values) { return make({Kind::enumeration, {}, {}, std::move(values), {}, {}, {}}); }
F list(F item, Bound min, Bound max) { return make({Kind::list, min, max, {}, std::move(item), {}, {}}); }
F object(std::vector<Field> fields) { return make({Kind::object, {}, {}, {}, {}, std::move(fields), {}}); }
F choice(std::vector<F> alternatives) { return make({Kind::choice, {}, {}, {}, {}, {}, std::move(alternatives)}); }
Field req(std::string key, F form) { return {std::move(key), std::move(form), true}; }
Field opt(std::string key, F form) { return {std::move(key), std::move(form), false}; }

// The shared definitions.
const F identifier = str(1, 256);
const F counter = integer(0, 9007199254740991.0);
const F keyCode = integer(0, 255);
const F modifierMask = integer(0, 63);
const F permissionState = oneOf({"granted", "denied", "notDetermined", "unavailable"});
const F holderName = str(1, 256);
const F hotkeyAction = oneOf({"record", "cancel", "history", "repaste", "mode"});
// A shortcut is either a key trigger with keyCode and a modifier mask from 0 to 63, or a
// modifiers-only trigger. The second kind has no keyCode and needs at least one modifier bit, 1 to
// 63.
const F shortcut = choice({
    object({req("trigger", oneOf({"key"})), req("action", hotkeyAction), req("keyCode", keyCode),
            req("modifiers", modifierMask)}),
    object({req("trigger", oneOf({"modifiers"})), req("action", hotkeyAction), req("modifiers", integer(1, 63))}),
});
const F engineKind = oneOf({"whisperCpp", "sibilo", "parakeet"});
const F contextCaptureOptions = object({
    req("enabled", boolean()),
    req("selectedText", boolean()),
    req("cursorPosition", boolean()),
    opt("application", boolean()),
    opt("clipboard", boolean()),
    opt("inputField", boolean()),
    opt("axTreeNames", boolean()),
    opt("url", boolean()),
    opt("screenOCR", boolean()),
    opt("screenshot", boolean()),
    opt("ocrFallback", boolean()),
});
// Either an available context with optional captured texts of up to 8192 characters each and an
// optional screenshot whose data is 4 to 524288 characters, or a bare status when nothing was
// captured.
const F fastContext = choice({
    object({req("status", oneOf({"available"})), opt("selectedText", str({}, 8192)), opt("beforeCursor", str({}, 8192)),
            opt("afterCursor", str({}, 8192)), opt("applicationName", str({}, 256)), opt("windowTitle", str({}, 8192)),
            opt("clipboardText", str({}, 8192)), opt("inputFieldText", str({}, 8192)),
            opt("axTreeNames", str({}, 8192)), opt("browserURL", str({}, 8192)), opt("screenText", str({}, 8192)),
            opt("screenshot",
                object({req("mimeType", oneOf({"image/png", "image/jpeg"})), req("data", str(4, 524288))}))}),
    object({req("status", oneOf({"empty", "protected", "denied", "unavailable"}))}),
});
// An object with no fields: minimal gives {}, and the "an extra key" variant shows that any key is
// rejected.
const F emptyObject = object({});
const F browserId =
    oneOf({"com.apple.Safari", "com.google.Chrome", "com.google.Chrome.canary", "company.thebrowser.Browser",
           "com.brave.Browser", "com.microsoft.edgemac", "com.operasoftware.Opera", "com.vivaldi.Vivaldi",
           "org.chromium.Chromium", "chrome.exe", "msedge.exe", "firefox.exe"});
const F browserRow =
    object({req("browserId", browserId), req("name", str(1, 256)),
            req("status", oneOf({"allowed", "notAllowed", "unknown", "browserSettingMissing", "noOpenPage"})),
            req("configuration", oneOf({"automatic", "manual", "uia"}))});
const F contextText = str({}, 8192);
const F contextName = str(2, 256);
const F sessionPayload = object({req("sessionId", identifier)});
const F longText = str({}, 262144);
const F systemHotkey = object({req("keyCode", keyCode), req("modifiers", integer(0, 15))});
const F keyName = object({req("keyCode", keyCode), req("name", str(1, 32))});
// Shared by SetOutputVolume and OutputVolume. volume is any number from 0 to 100, fractions
// included.
const F outputVolume = object({req("deviceId", str(1, 512)), req("volume", number(0, 100)), req("muted", boolean())});
const F permissionKind = oneOf({"accessibility", "microphone", "screenCapture"});
const F path = str(1, 4096);
const F vocabularyTerm = str(1, 256);
const F warning = str(1, 64);

// requestIdRequired decides both whether envelope adds a requestId and whether the "without
// requestId" case is valid.
struct Message {
    std::string wireName;
    bool requestIdRequired;
    F payload;
};

constexpr bool required = true;
constexpr bool optional = false;

// Built on the first call and kept afterwards. The order here is the order of messageRows and of
// the cases. Wire names must be unique, because message() returns the first match.
const std::vector<Message>& messages() {
    static const std::vector<Message> table = {
        {"hello", optional,
         object({opt("engines", list(engineKind, {}, 16)), opt("vad", boolean()),
                 req("platform", oneOf({"darwin", "win32"})), req("microphone", str()), req("paste", boolean()),
                 req("hotkey", boolean()), opt("screenCapture", boolean())})},
        {"IsReady", optional, object({req("ready", boolean())})},
        {"Ping", optional, object({req("sequence", integer(0, 9007199254740991.0)), opt("note", str())})},
        {"Error", optional, object({req("code", str()), req("message", str()), opt("retryable", boolean())})},
        {"KeyEvent", optional,
         object({req("seq", counter), req("kind", oneOf({"down", "up", "flags"})), req("keyCode", keyCode),
                 req("modifiers", modifierMask), req("isRepeat", boolean()), req("swallowed", boolean()),
                 req("timestamp", decimal())})},
        {"HelperState", optional,
         object({req("secureInput", boolean()), opt("secureInputHolder", str(1, 256)), req("tapEnabled", boolean()),
                 req("permissions", object({req("accessibility", permissionState), req("microphone", permissionState),
                                            req("screenCapture", permissionState)})),
                 opt("gap", counter),
                 opt("keyState", object({req("pressedKeys", list(keyCode, {}, 256)), req("hotkeyDown", boolean()),
                                         req("hotkeyTimestamp", decimal()), req("cancelCount", counter),
                                         req("cancelTimestamp", decimal())}))})},
        {"MicSituation", optional,
         object({req("heldBy", list(holderName, {}, 256)), req("silent", boolean()), req("disconnected", boolean())})},
        {"PasteOutcome", optional,
         object({req("pasteId", identifier), req("success", boolean()), req("elapsedMs", number(0)),
                 req("stage", oneOf({"direct", "clipboard", "typing"}))})},
        {"PasteBlocked", optional,
         object({req("pasteId", identifier),
                 req("reason", oneOf({"ownWindow", "targetExited", "targetReplaced", "permissionDenied", "secureInput",
                                      "integrityLevel", "targetUnreachable", "noEditableField", "cancelled"}))})},
        {"DictatedTextVerification", optional,
         object({req("pasteId", identifier), req("result", oneOf({"confirmed", "mismatch", "unobserved"})),
                 opt("reason", oneOf({"fieldUnavailable", "permissionDenied", "targetChanged", "textMissing"}))})},
        {"StaleKeys", required, object({req("keys", list(keyCode, {}, 256))})},
        {"ClockSyncReply", required, object({req("t0", decimal()), req("peerNs", decimal())})},
        {"UpdateHotkeyConfig", required,
         object({req("shortcuts", list(shortcut, {}, 32)), req("mode", oneOf({"pushToTalk", "toggle"}))})},
        {"UpdateDictationState", required,
         object({req("dictationActive", boolean()), req("ownWindowFocused", boolean()), req("suspended", boolean())})},
        {"CaptureTarget", required,
         object({req("sessionId", identifier), opt("observeCorrections", boolean()),
                 opt("contextCapture", contextCaptureOptions)})},
        {"TargetCaptured", required,
         object({req("sessionId", identifier), opt("targetHandle", identifier),
                 opt("app", object({req("name", str(1, 256)), opt("bundleId", identifier)})),
                 req("fastContext", fastContext)})},
        {"ReadCorrectionField", required, object({req("sessionId", identifier), req("targetHandle", identifier)})},
        {"CorrectionFieldRead", required,
         object(
             {req("sessionId", identifier), req("targetHandle", identifier),
              req("field", choice({object({req("status", oneOf({"available"})), req("text", str({}, 8192)),
                                           req("keyboardIdleMs", number(0))}),
                                   object({req("status", oneOf({"protected", "focusChanged", "unavailable"}))})}))})},
        {"GetBrowserAccess", required, emptyObject},
        {"SetBrowserAccess", required, object({req("browserId", browserId), req("value", boolean())})},
        {"BrowserAccess", required, object({req("browsers", list(browserRow, {}, 12))})},
        {"CaptureBrowserURL", required, object({req("sessionId", identifier), req("targetHandle", identifier)})},
        {"BrowserURLCaptured", required, object({req("sessionId", identifier), req("fastContext", fastContext)})},
        {"CaptureBrowserContent", required,
         object({req("sessionId", identifier), req("targetHandle", identifier),
                 req("browserConsent", list(browserId, {}, 12))})},
        {"BrowserContentCaptured", required, object({req("sessionId", identifier), req("fastContext", fastContext)})},
        {"CaptureScreenText", required, object({req("sessionId", identifier), req("targetHandle", identifier)})},
        {"ScreenTextCaptured", required, object({req("sessionId", identifier), req("fastContext", fastContext)})},
        {"CaptureScreenshot", required, object({req("sessionId", identifier), req("targetHandle", identifier)})},
        {"ScreenshotCaptured", required, object({req("sessionId", identifier), req("fastContext", fastContext)})},
        {"ExtractContextNames", required,
         object({req("sessionId", identifier), req("texts", list(contextText, {}, 6)), opt("language", str({}, 16))})},
        {"ContextNamesExtracted", required,
         object({req("sessionId", identifier), req("available", boolean()), req("names", list(contextName, {}, 256))})},
        {"CancelContextNames", required, sessionPayload},
        {"PasteText", required,
         object({req("pasteId", identifier), req("sessionId", identifier), req("text", longText),
                 opt("targetHandle", identifier), req("routing", oneOf({"recordingTarget", "currentForeground"})),
                 opt("restoreDelay", number(0.5, 5)), opt("useAppleScript", boolean())})},
        {"CheckStaleKeys", required, emptyObject},
        {"CancelPaste", required, object({req("pasteId", identifier)})},
        {"ClockSync", required, object({req("t0", decimal())})},
        {"ClockSyncApply", required, object({req("mainNs", decimal()), req("peerNs", decimal())})},
        {"QueryReady", required, emptyObject},
        {"GetPermissions", required, emptyObject},
        {"GetSystemHotkeys", required, emptyObject},
        {"SystemHotkeys", required,
         object({req("available", boolean()), req("systemHotkeys", list(systemHotkey, {}, 256))})},
        {"GetKeyNames", required, emptyObject},
        {"KeyNames", required, object({req("keyNames", list(keyName, {}, 256))})},
        {"GetOutputVolume", required, emptyObject},
        {"SetOutputVolume", required, outputVolume},
        {"OutputVolume", required, outputVolume},
        {"RequestPermissions", required, object({req("permissions", list(permissionKind, 1, 3))})},
        {"Permissions", required,
         object({req("accessibility", permissionState), req("microphone", permissionState),
                 req("screenCapture", permissionState)})},
        {"PrepareCapture", required, object({req("deviceLabel", str({}, 512))})},
        {"StartCapture", required,
         object({req("sessionId", identifier), req("deviceLabel", str({}, 512)), req("agc", boolean()),
                 opt("pushToTalkKeyNs", decimal())})},
        {"CaptureStarted", required, sessionPayload},
        {"StopCapture", required, object({req("sessionId", identifier), opt("cutAtNs", decimal())})},
        {"CancelCapture", required, sessionPayload},
        {"CaptureKeepAlive", required, sessionPayload},
        {"CaptureBlock", optional,
         object({req("sessionId", identifier), req("timestamp", decimal()), req("samples", str(4, 10924)),
                 req("rms", number(0, 1)), req("peak", number(0, 1))})},
        {"CaptureFailed", optional,
         object({req("sessionId", identifier),
                 req("captureFailure", oneOf({"DEVICE_DISCONNECTED", "CAPTURE_FAILED", "MAIN_UNAVAILABLE"}))})},
        {"CopyText", required, object({req("sessionId", identifier), req("text", longText)})},
        {"ReleaseTarget", required, sessionPayload},
        {"ActivateWindow", required, object({req("windowHandle", decimal())})},
        {"LoadModel", required,
         object({req("engine", engineKind), req("modelId", identifier), req("path", path),
                 opt("vocabularyModelPath", path), opt("hotwords", boolean())})},
        {"ModelProgress", required,
         object({req("modelId", identifier), req("progress", number(0, 1)),
                 req("state", oneOf({"loading", "ready", "unloaded"}))})},
        {"UnloadModel", required, emptyObject},
        {"PrepareVocabulary", required, object({req("vocabulary", list(vocabularyTerm, {}, 1024))})},
        {"Transcribe", required,
         object({req("sessionId", identifier), req("audioPath", path), opt("language", str(1, 32)),
                 opt("vocabulary", list(vocabularyTerm, {}, 1024)), opt("vadEnabled", boolean())})},
        {"TranscriptionResult", required,
         object({req("sessionId", identifier), req("text", longText), opt("confidence", number(0, 1)),
                 opt("warnings", list(warning, {}, 8)),
                 req("durations", object({req("audioMs", number(0)), req("inferenceMs", number(0))}))})},
        {"CancelTranscription", required, sessionPayload},
        {"QueryTextProcessing", required, emptyObject},
        {"TextProcessingAvailability", required, object({req("available", boolean())})},
        {"ProcessText", required,
         object({req("sessionId", identifier), req("text", longText), req("systemPrompt", longText)})},
        {"TextProcessingResult", required, object({req("sessionId", identifier), req("text", longText)})},
        {"CancelTextProcessing", required, sessionPayload},
        {"Heartbeat", optional, object({req("timestamp", decimal())})},
        {"Shutdown", required, emptyObject},
        {"CollectGarbage", required, emptyObject},
        {"GarbageCollected", required, object({req("managedBytes", counter)})},
        {"Ack", required,
         object({req("command", oneOf({"UpdateHotkeyConfig", "UpdateDictationState", "CancelPaste", "CheckStaleKeys",
                                       "UnloadModel", "PrepareVocabulary", "CancelTranscription",
                                       "CancelTextProcessing", "CancelContextNames", "Shutdown", "ClockSyncApply",
                                       "CopyText", "ReleaseTarget", "ActivateWindow", "PrepareCapture", "StopCapture",
                                       "CancelCapture", "CaptureKeepAlive"}))})},
    };
    return table;
}

// ---- deriving cases from a form ----

struct Variant {
    json value;
    // The verdict the validator must give for this value.
    bool valid;
    // The bound this value sits on or crosses, with its path and schema keyword, when the variant
    // tests one.
    std::optional<Limit> limit;
    // Path plus a short label, e.g. "Ping/payload/sequence: minimum". messageCases then prefixes
    // the wire name.
    std::string what;
};

// count comes from a double bound and is truncated by the cast. Callers subtract one only from
// bounds above zero, so count is never negative.
std::string ascii(double count) { return std::string(static_cast<std::size_t>(count), 'a'); }

// Each character here is four bytes in UTF-8 and two units in UTF-16. A count of n therefore
// checks that limits count characters, not bytes or UTF-16 units.
std::string astral(double count) {
    std::string text;
    text.reserve(static_cast<std::size_t>(count) * 4);
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
        text += "\xF0\x9F\x98\x80";  // U+1F600, outside the basic multilingual plane
    }
    return text;
}

// Smallest accepted value: the shortest run of 'a', the lower bound, false, the first enumeration
// value, the fewest items, only the required keys, and the first alternative. For shortcut that is
// {trigger "key", action "record", keyCode 0, modifiers 0}.
json minimal(const Form& form) {
    switch (form.kind) {
        case Kind::string:
            return ascii(form.min.value_or(0));
        case Kind::decimal:
            // Decimal forms are digit strings, and "0" is the shortest one the variants accept.
            return "0";
        case Kind::integer:
            return static_cast<std::int64_t>(form.min.value_or(0));
        case Kind::number:
            return form.min.value_or(0);
        case Kind::boolean:
            return false;
        case Kind::enumeration:
            return form.values.front();
        case Kind::list: {
            json items = json::array();
            for (int i = 0; i < static_cast<int>(form.min.value_or(0)); ++i) {
                items.push_back(minimal(*form.item));
            }
            return items;
        }
        case Kind::object: {
            json object = json::object();
            for (const Field& field : form.fields) {
                if (field.required) {
                    object[field.key] = minimal(*field.form);
                }
            }
            return object;
        }
        case Kind::choice:
            return minimal(*form.alternatives.front());
    }
    // Reached only if kind holds a value outside the enumeration, since every listed kind returns
    // above.
    throw std::logic_error("form");
}

// Appends to out every derived value for the form at path at: null, wrong types, values on each
// bound and one step past it, and for containers the variants of each part placed inside an
// otherwise minimal value. Nested paths join object keys with "/", list items with "/[]", and
// choice alternatives with "|" and the index.
void variants(const Form& form, const std::string& at, std::vector<Variant>& out) {
    const auto add = [&](json value, bool valid, std::string what, std::optional<Limit> limit = {}) {
        out.push_back({std::move(value), valid, std::move(limit), at + ": " + std::move(what)});
    };
    const auto limit = [&](const char* keyword, double bound) { return Limit{at, keyword, bound}; };
    // Null is invalid for every kind, so it is added before the switch.
    add(nullptr, false, "null");
    switch (form.kind) {
        case Kind::string:
            add(1, false, "a number");
            add(json::array({"a"}), false, "a list");
            // A positive minimum is probed in both ASCII and four-byte characters. Being one short
            // of a minimum of 1 gives the empty string.
            if (form.min && *form.min > 0) {
                add(ascii(*form.min), true, "shortest", limit("minLength", *form.min));
                add(ascii(*form.min - 1), false, "one short", limit("minLength", *form.min));
                add(astral(*form.min), true, "shortest, astral", limit("minLength", *form.min));
                add(astral(*form.min - 1), false, "one short, astral", limit("minLength", *form.min));
            } else {
                add("", true, "empty");
            }
            if (form.max) {
                add(ascii(*form.max), true, "longest", limit("maxLength", *form.max));
                add(ascii(*form.max + 1), false, "one too long", limit("maxLength", *form.max));
                add(astral(*form.max), true, "longest, astral", limit("maxLength", *form.max));
                add(astral(*form.max + 1), false, "one too long, astral", limit("maxLength", *form.max));
            } else {
                // Without a maximum, a string holding a space, quote, backslash, tab, a two-byte
                // character and three four-byte characters must pass.
                add(" \"\\\t\xC3\xA4" + astral(3), true, "any characters");
            }
            break;
        case Kind::decimal: {
            // Decimal cases carry no numeric limit, so each is tagged with the "pattern" keyword
            // and bound 0.
            const Limit pattern = limit("pattern", 0);
            add("0", true, "zero", pattern);
            // Nineteen digits pass and twenty fail even when the value fits in an unsigned 64-bit
            // integer, so the rule counts digits. Leading zeros, signs, surrounding whitespace and
            // fractions are all rejected.
            add(std::string(19, '9'), true, "19 digits", pattern);
            add("1" + std::string(19, '0'), false, "20 digits", pattern);
            add("18446744073709551615", false, "20 digits within 64 bits", pattern);
            add("007", false, "leading zero", pattern);
            add("00", false, "two zeros", pattern);
            add("-1", false, "sign", pattern);
            add("+1", false, "plus sign", pattern);
            add("1 ", false, "trailing space", pattern);
            add(" 1", false, "leading space", pattern);
            add("1\n", false, "trailing line feed", pattern);
            add("1.5", false, "fraction", pattern);
            add("", false, "empty", pattern);
            add(1, false, "a number");
            break;
        }
        case Kind::integer: {
            // Casting the bounds to int64 keeps min - 1 and max + 1 exact integers, e.g. keyCode
            // gives -1, 0, 255 and 256.
            const auto min = static_cast<std::int64_t>(*form.min);
            const auto max = static_cast<std::int64_t>(*form.max);
            add(min, true, "minimum", limit("minimum", *form.min));
            add(min - 1, false, "below minimum", limit("minimum", *form.min));
            add(max, true, "maximum", limit("maximum", *form.max));
            add(max + 1, false, "above maximum", limit("maximum", *form.max));
            // The maximum written as a double, e.g. 255.0, must pass as an integer while the
            // double holds it exactly. Every integer up to 9007199254740992 is held exactly.
            add(static_cast<double>(max), max <= 9007199254740992LL, "maximum written as a float");
            // min + 0.5 is never a whole number, so this checks that fractions are rejected.
            add(static_cast<double>(min) + 0.5, false, "fraction");
            add(std::to_string(min), false, "a string");
            add(true, false, "a boolean");
            break;
        }
        case Kind::number:
            if (form.min) {
                // Number bounds are probed 0.01 past each edge; for volume that gives -0.01 and
                // 100.01 as invalid values.
                add(*form.min, true, "minimum", limit("minimum", *form.min));
                add(*form.min - 0.01, false, "below minimum", limit("minimum", *form.min));
            } else {
                add(-1e300, true, "very small");
            }
            if (form.max) {
                add(*form.max, true, "maximum", limit("maximum", *form.max));
                add(*form.max + 0.01, false, "above maximum", limit("maximum", *form.max));
                // The maximum written as an integer, e.g. 100 for volume or 1 for rms, must pass
                // as a number.
                add(static_cast<std::int64_t>(*form.max), true, "maximum as an integer");
            } else {
                add(1e300, true, "very large");
            }
            // This case expects each bounded range to be wider than 0.25, which holds for every
            // number form in the table, e.g. restoreDelay gives 0.75 within 0.5 to 5.
            add(form.min.value_or(0) + 0.25, true, "a fraction");
            add("1", false, "a string");
            add(false, false, "a boolean");
            break;
        case Kind::boolean:
            add(true, true, "true");
            add(false, true, "false");
            add(0, false, "zero");
            add(1, false, "one");
            add("true", false, "a string");
            break;
        case Kind::enumeration: {
            for (const std::string& value : form.values) {
                add(value, true, value);
            }
            // Flips the case of the first letter of the first value, e.g. "granted" becomes
            // "Granted", to check that enumeration matching is case-sensitive.
            std::string changed = form.values.front();
            changed[0] =
                static_cast<char>(std::isupper(static_cast<unsigned char>(changed[0])) ? std::tolower(changed[0])
                                                                                       : std::toupper(changed[0]));
            add(changed, false, "other case");
            add("bogus", false, "not in the set");
            add(1, false, "a number");
            break;
        }
        case Kind::list: {
            const double min = form.min.value_or(0);
            // Lists are filled with copies of the item's minimal value. RequestPermissions needs
            // at least one permissionKind, so its shortest list is ["accessibility"].
            const json element = minimal(*form.item);
            const auto repeated = [&](double count) {
                return json(std::vector<json>(static_cast<std::size_t>(count), element));
            };
            add(json::object(), false, "an object");
            if (min > 0) {
                add(repeated(min), true, "fewest items", limit("minItems", min));
                add(repeated(min - 1), false, "one item short", limit("minItems", min));
            } else {
                add(json::array(), true, "empty");
            }
            if (form.max) {
                add(repeated(*form.max), true, "most items", limit("maxItems", *form.max));
                add(repeated(*form.max + 1), false, "one item too many", limit("maxItems", *form.max));
            }
            std::vector<Variant> items;
            variants(*form.item, at + "/[]", items);
            for (Variant& item : items) {
                // Each item variant goes first in a list padded with minimal items up to the
                // minimum length, and the list holds at least one item. The list's count rule then
                // holds, and the verdict depends only on that item.
                json value = repeated(std::max(min, 1.0) - 1);
                value.insert(value.begin(), std::move(item.value));
                out.push_back({std::move(value), item.valid, std::move(item.limit), std::move(item.what)});
            }
            break;
        }
        case Kind::object: {
            // Each object case starts from the minimal object, so only one thing differs from a
            // valid payload.
            const json base = minimal(form);
            add(json::array(), false, "a list");
            json extra = base;
            // "extra" is not a field of any form here, so adding it must be rejected.
            extra["extra"] = 1;
            add(extra, false, "an extra key");
            json full = base;
            // Optional keys get their minimal values too, so the "every key" case checks that all
            // declared fields together pass.
            for (const Field& field : form.fields) {
                full[field.key] = minimal(*field.form);
            }
            add(full, true, "every key");
            for (const Field& field : form.fields) {
                if (field.required) {
                    // Only required keys get a missing-key case, because optional keys are already
                    // absent from base.
                    json absent = base;
                    absent.erase(field.key);
                    add(absent, false, "without required " + field.key);
                }
                std::vector<Variant> inner;
                // Each field's variants replace only that field's value, and the path is extended
                // by the key.
                variants(*field.form, at + "/" + field.key, inner);
                for (Variant& v : inner) {
                    json value = base;
                    value[field.key] = std::move(v.value);
                    out.push_back({std::move(value), v.valid, std::move(v.limit), std::move(v.what)});
                }
            }
            break;
        }
        case Kind::choice:
            // Each alternative's variants keep their own verdicts. The alternatives in the table
            // differ in a required enumeration field (trigger or status), so a value built from
            // one alternative cannot pass as another.
            add(json::array(), false, "a list");
            for (std::size_t i = 0; i < form.alternatives.size(); ++i) {
                variants(*form.alternatives[i], at + "|" + std::to_string(i), out);
            }
            break;
    }
}

// Linear search for an exact name. An unknown name throws out_of_range with the name as its
// message.
const Message& message(const std::string& wireName) {
    for (const Message& m : messages()) {
        if (m.wireName == wireName) {
            return m;
        }
    }
    throw std::out_of_range(wireName);
}

// Every frame uses protocol version 1 and the fixed ids "h" and "r", which are valid identifiers
// of length 1.
json envelope(const Message& m, json payload) {
    json frame = {{"protocolVersion", 1},
                  {"helperInstanceId", "h"},
                  {"messageType", m.wireName},
                  {"payload", std::move(payload)}};
    if (m.requestIdRequired) {
        frame["requestId"] = "r";
    }
    return frame;
}

// The same first-letter flip as the enumeration case, e.g. "hello" becomes "Hello" and "Ping"
// becomes "ping".
std::string otherCase(std::string name) {
    name[0] = static_cast<char>(std::isupper(static_cast<unsigned char>(name[0])) ? std::tolower(name[0])
                                                                                  : std::toupper(name[0]));
    return name;
}

void messageCases(const Message& m, std::vector<Case>& out) {
    // Every case is the minimal valid frame with exactly one envelope or payload change. Its label
    // starts with the wire name, e.g. "Ping Ping/payload/sequence: minimum".
    const json base = envelope(m, minimal(*m.payload));
    const auto add = [&](std::string what, json frame, bool valid, std::optional<Limit> limit = {}) {
        out.push_back({m.wireName + " " + std::move(what), std::move(frame), valid, std::move(limit)});
    };
    const auto with = [&](const char* key, json value) {
        json frame = base;
        frame[key] = std::move(value);
        return frame;
    };
    const auto without = [&](const char* key) {
        json frame = base;
        frame.erase(key);
        return frame;
    };
    add("minimal", base, true);
    if (!m.requestIdRequired) {
        add("with requestId", with("requestId", "r"), true);
    }
    // A missing requestId is valid exactly for messages that do not require one.
    add("without requestId", without("requestId"), !m.requestIdRequired);
    add("without helperInstanceId", without("helperInstanceId"), false);
    add("without protocolVersion", without("protocolVersion"), false);
    add("without messageType", without("messageType"), false);
    add("without payload", without("payload"), false);
    // 1.0 is accepted as version 1, while 2, 0.999, a string and a boolean are not, so the version
    // check compares numeric value, not encoding.
    add("protocolVersion 1.0", with("protocolVersion", 1.0), true);
    add("protocolVersion 2", with("protocolVersion", 2), false);
    add("protocolVersion 0.999", with("protocolVersion", 0.999), false);
    add("protocolVersion \"1\"", with("protocolVersion", "1"), false);
    add("protocolVersion true", with("protocolVersion", true), false);
    add("messageType in other case", with("messageType", otherCase(m.wireName)), false);
    add("extra envelope key", with("extra", 1), false);
    // Both ids get the identifier variants, including requestId on messages where it is optional,
    // e.g. "Ping/requestId: one too long" for a 257-character id.
    for (const char* key : {"helperInstanceId", "requestId"}) {
        std::vector<Variant> ids;
        variants(*identifier, m.wireName + "/" + key, ids);
        for (Variant& v : ids) {
            add(v.what, with(key, std::move(v.value)), v.valid, std::move(v.limit));
        }
    }
    std::vector<Variant> payloads;
    variants(*m.payload, m.wireName + "/payload", payloads);
    // Every payload variant is wrapped in the otherwise minimal envelope, so envelope rules never
    // decide these verdicts.
    for (Variant& v : payloads) {
        add(v.what, with("payload", std::move(v.value)), v.valid, std::move(v.limit));
    }
}

}  // namespace

// Wire names and requestId flags, in table order.
std::vector<MessageRow> messageRows() {
    std::vector<MessageRow> rows;
    for (const Message& m : messages()) {
        rows.push_back({m.wireName, m.requestIdRequired});
    }
    return rows;
}

// An unknown wire name throws out_of_range from message.
nlohmann::json minimalFrame(const std::string& wireName) {
    const Message& m = message(wireName);
    return envelope(m, minimal(*m.payload));
}

const std::vector<Case>& cases() {
    // A function-local static: C++ runs the lambda once, even with concurrent first calls, and
    // later calls return the same vector.
    static const std::vector<Case> all = [] {
        std::vector<Case> out;
        for (const Message& m : messages()) {
            messageCases(m, out);
        }
        return out;
    }();
    return all;
}

}  // namespace norvel2::limits
