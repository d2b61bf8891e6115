#include "Norvel2System/Keys/SystemKeyNames.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>
#include <utility>

namespace norvel2::SystemKeyNames {

namespace {

// Keys that type nothing printable, named by their symbols whatever the layout.
constexpr std::pair<uint16_t, const char*> kSymbols[] = {
    {36, "↩"},  {48, "⇥"},  {49, "␣"},  {51, "⌫"},  {53, "⎋"},  {117, "⌦"}, {123, "←"}, {124, "→"},
    {125, "↓"}, {126, "↑"}, {115, "↖"}, {119, "↘"}, {116, "⇞"}, {121, "⇟"}, {63, "🌐"},
};

// Function keys: key code and number.
constexpr std::pair<uint16_t, int> kFunctionKeys[] = {
    {122, 1},  {120, 2},  {99, 3},   {118, 4},  {96, 5},   {97, 6},   {98, 7},  {100, 8}, {101, 9}, {109, 10},
    {103, 11}, {111, 12}, {105, 13}, {107, 14}, {113, 15}, {106, 16}, {64, 17}, {79, 18}, {80, 19}, {90, 20},
};

constexpr size_t kTranslationLength = 4;

std::string fallback(uint16_t keyCode) { return "Key " + std::to_string(keyCode); }

bool hasControlCharacter(const icu::UnicodeString& text) {
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        const auto type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
        i += U16_LENGTH(c);
    }
    return false;
}

std::string name(const Keyboard& keyboard, const std::optional<KeyLayoutData>& layout, uint32_t keyboardType,
                 uint16_t keyCode) {
    for (const auto& [code, symbol] : kSymbols) {
        if (code == keyCode) return symbol;
    }
    for (const auto& [code, number] : kFunctionKeys) {
        if (code == keyCode) return "F" + std::to_string(number);
    }
    if (!layout || layout->bytes.empty()) return fallback(keyCode);

    uint32_t deadKeyState = 0;
    const KeyTranslation translation =
        keyboard.translateKey(*layout, keyCode, KeyAction::display, 0, keyboardType, keyTranslateNoDeadKeysMask,
                              deadKeyState, kTranslationLength);
    if (translation.status != 0 || translation.text.empty()) return fallback(keyCode);
    const std::u16string units = translation.text.substr(0, kTranslationLength);
    // Lone surrogates become U+FFFD on the way to UTF-8.
    icu::UnicodeString text(units.data(), static_cast<int32_t>(units.size()));
    text.toUpper(icu::Locale::getRoot());
    if (text.isEmpty() || hasControlCharacter(text)) return fallback(keyCode);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

}  // namespace

std::vector<KeyName> read(const Keyboard& keyboard) {
    const auto layout = keyboard.layoutData(InputSource::currentKeyboard);
    const uint32_t keyboardType = keyboard.keyboardType();
    std::vector<KeyName> names;
    names.reserve(128);
    for (uint16_t keyCode = 0; keyCode < 128; ++keyCode) {
        names.push_back(KeyName{keyCode, name(keyboard, layout, keyboardType, keyCode)});
    }
    return names;
}

}  // namespace norvel2::SystemKeyNames
