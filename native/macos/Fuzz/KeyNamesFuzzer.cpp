// libFuzzer target over the key names: what the keyboard layout translates a key into comes
// from layout data the helper does not own, so the fuzzer's bytes play the layout, key by key
// (status, then a length and that many UTF-16 units, lone surrogates and control characters
// included). The names must never make the reply break the contract: 128 rows in key-code
// order, each a non-empty well-formed name that fits the "KeyNames" frame; the fixed symbols
// and function keys keep their names, and a key that cannot be named is "Key <code>".
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "Norvel2Contract/FrameEncoding.h"
#include "Norvel2System/Keys/SystemKeyNames.h"

namespace {

using namespace norvel2;

[[noreturn]] void fault(const std::string& what) { fuzz::fault("key names", what); }

// A keyboard whose only working part is the layout: the bytes decide every translation.
class FuzzedLayoutKeyboard final : public Keyboard {
public:
    FuzzedLayoutKeyboard(const std::uint8_t* data, std::size_t size) {
        std::size_t at = 0;
        const auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
        const std::uint8_t mode = next();
        if (mode % 8 == 0) {
            layout_ = std::nullopt;
        } else if (mode % 8 == 1) {
            layout_ = KeyLayoutData{};
        } else {
            layout_ = KeyLayoutData{{mode}};
        }
        for (std::uint16_t key = 0; key < 128 && at < size; ++key) {
            const std::uint8_t head = next();
            KeyTranslation translation;
            translation.status = head & 0x80 ? -50 : 0;
            const std::size_t length = head % 7;  // up to more than asked for
            for (std::size_t i = 0; i < length; ++i) {
                const std::uint8_t low = next();
                const std::uint8_t high = next();
                translation.text.push_back(static_cast<char16_t>(high << 8 | low));
            }
            translations_[key] = std::move(translation);
        }
    }

    std::shared_ptr<EventTap> createSessionTap(uint64_t, EventTapCallback) override { return nullptr; }
    std::shared_ptr<EventSource> createEventSource(EventSourceState) override { return nullptr; }
    std::optional<KeyboardEvent> createKeyboardEvent(const EventSource&, uint16_t, bool) override {
        return std::nullopt;
    }
    void post(const KeyboardEvent&) override {}
    void postToPid(pid_t, const KeyboardEvent&) override {}
    bool keyState(EventSourceState, uint16_t) const override { return false; }
    double secondsSinceLastEventType(EventSourceState, EventType) const override { return 0; }
    bool isSecureEventInputEnabled() const override { return false; }
    std::optional<SessionDictionary> copyCurrentSessionDictionary() const override { return std::nullopt; }
    SymbolicHotKeys copySymbolicHotKeys() const override { return {}; }
    std::optional<KeyLayoutData> layoutData(InputSource) const override { return layout_; }
    uint32_t keyboardType() const override { return 40; }
    KeyTranslation translateKey(const KeyLayoutData&, uint16_t keyCode, KeyAction action, uint32_t modifiers, uint32_t,
                                uint32_t options, uint32_t& deadKeyState, size_t maxLength) const override {
        if (action != KeyAction::display || modifiers != 0 || (options & keyTranslateNoDeadKeysMask) == 0 ||
            deadKeyState != 0 || maxLength == 0) {
            fault("a key is translated with other arguments than for display");
        }
        const auto found = translations_.find(keyCode);
        return found == translations_.end() ? KeyTranslation{-50, u""} : found->second;
    }

private:
    std::optional<KeyLayoutData> layout_;
    std::map<std::uint16_t, KeyTranslation> translations_;
};

const std::map<std::int64_t, std::string>& fixedNames() {
    static const std::map<std::int64_t, std::string> names = {
        {36, "↩"},    {48, "⇥"},    {49, "␣"},    {51, "⌫"},    {53, "⎋"},    {117, "⌦"},   {123, "←"},
        {124, "→"},   {125, "↓"},   {126, "↑"},   {115, "↖"},   {119, "↘"},   {116, "⇞"},   {121, "⇟"},
        {63, "🌐"},    {122, "F1"},  {120, "F2"},  {99, "F3"},   {118, "F4"},  {96, "F5"},   {97, "F6"},
        {98, "F7"},   {100, "F8"},  {101, "F9"},  {109, "F10"}, {103, "F11"}, {111, "F12"}, {105, "F13"},
        {107, "F14"}, {113, "F15"}, {106, "F16"}, {64, "F17"},  {79, "F18"},  {80, "F19"},  {90, "F20"}};
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const FuzzedLayoutKeyboard keyboard(data, size);
    std::vector<KeyName> names;
    try {
        names = SystemKeyNames::read(keyboard);
    } catch (...) {
        fault("reading the key names threw");
    }
    if (names.size() != 128) fault("not 128 rows");
    nlohmann::json rows = nlohmann::json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& [keyCode, name] = names[i];
        if (keyCode != static_cast<std::int64_t>(i)) fault("rows out of key-code order");
        const auto scalars = fuzz::decodeUTF8(name);
        if (!scalars || scalars->empty()) fault("key " + std::to_string(i) + " has no well-formed name");
        for (const char32_t c : *scalars) {
            if (c < 0x20 || (c >= 0x7F && c < 0xA0)) fault("key " + std::to_string(i) + " has a control character");
        }
        if (const auto fixed = fixedNames().find(keyCode); fixed != fixedNames().end() && fixed->second != name) {
            fault("key " + std::to_string(i) + " lost its fixed name");
        }
        rows.push_back({{"keyCode", keyCode}, {"name", name}});
    }
    if (!keyboard.layoutData(InputSource::currentKeyboard) ||
        keyboard.layoutData(InputSource::currentKeyboard)->bytes.empty()) {
        for (const auto& [keyCode, name] : names) {
            if (!fixedNames().contains(keyCode) && name != "Key " + std::to_string(keyCode)) {
                fault("a key without layout data is named " + name);
            }
        }
    }
    try {
        makeFrame("fuzz", "KeyNames", {{"keyNames", rows}}, "r");
    } catch (const std::exception& error) {
        fault(std::string("the names do not fit the reply: ") + error.what());
    }
    return 0;
}
