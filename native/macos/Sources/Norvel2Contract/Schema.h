/*
 * Declares the single payload record for every contract message: ninety-four optional fields, one
 * per wire key that any payload may carry. visitFields pairs each wire key with its field in one
 * fixed order, and jsonKeys in Schema.cpp builds its key table from that walk. fromJSON, fromData,
 * toJSON and jsonData hand the whole record to the generic JSON coding helpers. A field's C++ name
 * and its wire key can differ, so the string in visitFields is what reaches the wire. The value
 * sets, nested records and untagged unions that the fields hold come from the included headers.
 */
#pragma once

// The payload of every contract message: one flat record holding every key that any
// payload can carry, each optional. Which keys a message may and must carry, and their
// limits, are the schema check's business; this record only converts types.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Norvel2Contract/JSONCoding.h"
#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2Contract/PayloadUnions.h"
#include "Norvel2Contract/ValueSet.h"

namespace norvel2 {

// An aggregate made only of optional members, so designated initialisers in declaration order can
// set just the keys a message needs, for example Schema{.ready = true}.
struct Schema {
    // Every member starts empty, so a default Schema is what jsonKeys walks and what an object
    // holding no known keys decodes to.
    std::optional<std::vector<contract::InferenceEngine>> engines{};
    std::optional<bool> hotkey{};
    std::optional<std::string> microphone{};
    std::optional<bool> paste{};
    std::optional<contract::Platform> platform{};
    // Holds either alternative of ScreenCapture as a bare JSON value; because the union tries its
    // alternatives in order, a boolean is tried before a permission-state string.
    std::optional<ScreenCapture> screenCapture{};
    std::optional<bool> vad{};
    std::optional<bool> ready{};
    std::optional<std::string> note{};
    // Distinct from seq further down: these are two keys with two fields, and nothing here ties
    // their values together.
    std::optional<std::int64_t> sequence{};
    std::optional<std::string> code{};
    std::optional<std::string> message{};
    std::optional<bool> retryable{};
    std::optional<bool> isRepeat{};
    std::optional<std::int64_t> keyCode{};
    std::optional<contract::Kind> kind{};
    std::optional<std::int64_t> modifiers{};
    std::optional<std::int64_t> seq{};
    std::optional<bool> swallowed{};
    std::optional<std::string> timestamp{};
    std::optional<std::int64_t> gap{};
    std::optional<KeyState> keyState{};
    // A JSON array selects the list of permission kinds and a JSON object selects the per-kind
    // states; the union carries no tag.
    std::optional<PermissionsUnion> permissions{};
    std::optional<bool> secureInput{};
    std::optional<std::string> secureInputHolder{};
    std::optional<bool> tapEnabled{};
    std::optional<bool> disconnected{};
    std::optional<std::vector<std::string>> heldBy{};
    std::optional<bool> silent{};
    // This is the first member whose name differs from its wire key ("elapsedMs"); the ID and NS
    // members below map to Id and Ns on the wire in the same way, so match on the visitFields
    // string, not the member name.
    std::optional<double> elapsedMS{};
    std::optional<std::string> pasteID{};
    std::optional<contract::Stage> stage{};
    std::optional<bool> success{};
    std::optional<contract::Reason> reason{};
    std::optional<contract::Result> result{};
    std::optional<std::vector<std::int64_t>> keys{};
    std::optional<std::string> peerNS{};
    std::optional<std::string> t0{};
    std::optional<contract::Mode> mode{};
    std::optional<std::vector<Schema9>> shortcuts{};
    std::optional<bool> dictationActive{};
    std::optional<bool> ownWindowFocused{};
    std::optional<bool> suspended{};
    std::optional<ContextCaptureOptions> contextCapture{};
    std::optional<bool> observeCorrections{};
    std::optional<std::string> sessionID{};
    std::optional<App> app{};
    std::optional<Schema22> fastContext{};
    std::optional<std::string> targetHandle{};
    std::optional<Field> field{};
    // Schema24 also holds the .exe browser names, so a payload naming another platform's browser
    // still decodes.
    std::optional<contract::Schema24> browserID{};
    std::optional<bool> value{};
    std::optional<std::vector<Schema25>> browsers{};
    std::optional<std::vector<contract::Schema24>> browserConsent{};
    std::optional<std::string> language{};
    std::optional<std::vector<std::string>> texts{};
    std::optional<bool> available{};
    std::optional<std::vector<std::string>> names{};
    std::optional<double> restoreDelay{};
    std::optional<contract::Routing> routing{};
    std::optional<std::string> text{};
    std::optional<bool> useAppleScript{};
    std::optional<std::string> mainNS{};
    std::optional<std::vector<Schema30>> systemHotkeys{};
    std::optional<std::vector<Schema31>> keyNames{};
    std::optional<std::string> deviceID{};
    std::optional<bool> muted{};
    std::optional<double> volume{};
    // Uses the same permission-state set as the enumeration alternative of screenCapture.
    std::optional<contract::Schema7> accessibility{};
    std::optional<std::string> deviceLabel{};
    std::optional<bool> agc{};
    std::optional<std::string> pushToTalkKeyNS{};
    std::optional<std::string> cutAtNS{};
    std::optional<double> peak{};
    std::optional<double> rms{};
    std::optional<std::string> samples{};
    // Wire strings of this set are upper snake case, such as "DEVICE_DISCONNECTED", unlike the
    // other sets' camelCase.
    std::optional<contract::CaptureFailure> captureFailure{};
    std::optional<std::string> windowHandle{};
    std::optional<contract::InferenceEngine> engine{};
    std::optional<bool> hotwords{};
    std::optional<std::string> modelID{};
    std::optional<std::string> path{};
    std::optional<std::string> vocabularyModelPath{};
    std::optional<double> progress{};
    std::optional<contract::State> state{};
    std::optional<std::vector<std::string>> vocabulary{};
    std::optional<std::string> audioPath{};
    std::optional<bool> vadEnabled{};
    std::optional<double> confidence{};
    std::optional<Durations> durations{};
    std::optional<std::vector<std::string>> warnings{};
    std::optional<std::string> systemPrompt{};
    std::optional<std::int64_t> managedBytes{};
    // Command's wire strings start with a capital letter, such as "ActivateWindow", so
    // "activateWindow" fails the decode.
    std::optional<contract::Command> command{};

    // Must equal both the number of members and the number of visit calls, 94 each. jsonKeys
    // writes through array::at, so an extra visit throws std::out_of_range on first use, while a
    // missing one leaves the last table slot default-constructed.
    static constexpr std::size_t fieldCount = 94;

    // Fields in declared order (the order in which the keys first appear in the stored schema).
    template <class Self, class Visitor>
    static void visitFields(Self& self, Visitor&& visit) {
        // Each call passes the wire key and a reference to the member. Self is deduced as Schema
        // or const Schema, so the same list serves code that reads fields and code that fills
        // them. Adding a field means adding its member, one visit here, and one to fieldCount.
        visit("engines", self.engines);
        visit("hotkey", self.hotkey);
        visit("microphone", self.microphone);
        visit("paste", self.paste);
        visit("platform", self.platform);
        visit("screenCapture", self.screenCapture);
        visit("vad", self.vad);
        visit("ready", self.ready);
        visit("note", self.note);
        visit("sequence", self.sequence);
        visit("code", self.code);
        visit("message", self.message);
        visit("retryable", self.retryable);
        visit("isRepeat", self.isRepeat);
        visit("keyCode", self.keyCode);
        visit("kind", self.kind);
        visit("modifiers", self.modifiers);
        visit("seq", self.seq);
        visit("swallowed", self.swallowed);
        visit("timestamp", self.timestamp);
        visit("gap", self.gap);
        visit("keyState", self.keyState);
        visit("permissions", self.permissions);
        visit("secureInput", self.secureInput);
        visit("secureInputHolder", self.secureInputHolder);
        visit("tapEnabled", self.tapEnabled);
        visit("disconnected", self.disconnected);
        visit("heldBy", self.heldBy);
        visit("silent", self.silent);
        visit("elapsedMs", self.elapsedMS);
        visit("pasteId", self.pasteID);
        visit("stage", self.stage);
        visit("success", self.success);
        visit("reason", self.reason);
        visit("result", self.result);
        visit("keys", self.keys);
        visit("peerNs", self.peerNS);
        visit("t0", self.t0);
        visit("mode", self.mode);
        visit("shortcuts", self.shortcuts);
        visit("dictationActive", self.dictationActive);
        visit("ownWindowFocused", self.ownWindowFocused);
        visit("suspended", self.suspended);
        visit("contextCapture", self.contextCapture);
        visit("observeCorrections", self.observeCorrections);
        visit("sessionId", self.sessionID);
        visit("app", self.app);
        visit("fastContext", self.fastContext);
        visit("targetHandle", self.targetHandle);
        visit("field", self.field);
        visit("browserId", self.browserID);
        visit("value", self.value);
        visit("browsers", self.browsers);
        visit("browserConsent", self.browserConsent);
        visit("language", self.language);
        visit("texts", self.texts);
        visit("available", self.available);
        visit("names", self.names);
        visit("restoreDelay", self.restoreDelay);
        visit("routing", self.routing);
        visit("text", self.text);
        visit("useAppleScript", self.useAppleScript);
        visit("mainNs", self.mainNS);
        visit("systemHotkeys", self.systemHotkeys);
        visit("keyNames", self.keyNames);
        visit("deviceId", self.deviceID);
        visit("muted", self.muted);
        visit("volume", self.volume);
        visit("accessibility", self.accessibility);
        visit("deviceLabel", self.deviceLabel);
        visit("agc", self.agc);
        visit("pushToTalkKeyNs", self.pushToTalkKeyNS);
        visit("cutAtNs", self.cutAtNS);
        visit("peak", self.peak);
        visit("rms", self.rms);
        visit("samples", self.samples);
        visit("captureFailure", self.captureFailure);
        visit("windowHandle", self.windowHandle);
        visit("engine", self.engine);
        visit("hotwords", self.hotwords);
        visit("modelId", self.modelID);
        visit("path", self.path);
        visit("vocabularyModelPath", self.vocabularyModelPath);
        visit("progress", self.progress);
        visit("state", self.state);
        visit("vocabulary", self.vocabulary);
        visit("audioPath", self.audioPath);
        visit("vadEnabled", self.vadEnabled);
        visit("confidence", self.confidence);
        visit("durations", self.durations);
        visit("warnings", self.warnings);
        visit("systemPrompt", self.systemPrompt);
        visit("managedBytes", self.managedBytes);
        // The last key in the table, so jsonKeys()[93] is "command".
        visit("command", self.command);
    }

    // The JSON keys in declared order.
    static const std::array<std::string_view, fieldCount>& jsonKeys();

    // Decodes a payload object: an absent or null key leaves its field empty, keys that
    // name no field are ignored, and the first value of the wrong type fails the whole decode.
    static Schema fromJSON(const nlohmann::json& value);
    // Parses and decodes JSON bytes (no schema check).
    static Schema fromData(std::string_view data);

    // The payload object with one key per set field; never a null.
    nlohmann::json toJSON() const;
    // Compact JSON text of toJSON().
    std::string jsonData() const;

    // Compares member by member in declaration order; the union fields compare through their own
    // defaulted operator==, so two records are equal only when every field is empty in both or
    // holds equal values.
    bool operator==(const Schema&) const = default;
};

}  // namespace norvel2
