#include "Norvel2Platform/Keyboard/SimulatedKeyLayout.h"

#include <initializer_list>
#include <tuple>
#include <utility>

namespace norvel2 {

namespace {

constexpr int32_t outputBufferTooSmall = -25340;

using Row = std::tuple<uint16_t, const char16_t*, const char16_t*>;

SimulatedKeyLayout layoutOf(std::initializer_list<Row> rows, std::set<uint16_t> deadKeys = {}) {
    SimulatedKeyLayout layout;
    for (const auto& [code, base, shifted] : rows) layout.keys[code] = {base, shifted};
    layout.deadKeys = std::move(deadKeys);
    return layout;
}

// Keys every layout shares: editing keys, arrows, function keys and the keypad.
std::initializer_list<Row> commonRows() {
    static const std::initializer_list<Row> rows = {
        {36, u"\r", u"\r"},      {48, u"\t", u"\t"},      {49, u" ", u" "},        {51, u"\x08", u"\x08"},
        {53, u"\x1b", u"\x1b"},  {65, u".", u"."},        {67, u"*", u"*"},        {69, u"+", u"+"},
        {71, u"\x1b", u"\x1b"},  {75, u"/", u"/"},        {76, u"\x03", u"\x03"},  {78, u"-", u"-"},
        {81, u"=", u"="},        {82, u"0", u"0"},        {83, u"1", u"1"},        {84, u"2", u"2"},
        {85, u"3", u"3"},        {86, u"4", u"4"},        {87, u"5", u"5"},        {88, u"6", u"6"},
        {89, u"7", u"7"},        {91, u"8", u"8"},        {92, u"9", u"9"},        {115, u"\x01", u"\x01"},
        {116, u"\x0b", u"\x0b"}, {117, u"\x7f", u"\x7f"}, {119, u"\x04", u"\x04"}, {121, u"\x0c", u"\x0c"},
        {123, u"\x1c", u"\x1c"}, {124, u"\x1d", u"\x1d"}, {125, u"\x1f", u"\x1f"}, {126, u"\x1e", u"\x1e"},
        {122, u"\x10", u"\x10"}, {120, u"\x10", u"\x10"}, {99, u"\x10", u"\x10"},  {118, u"\x10", u"\x10"},
        {96, u"\x10", u"\x10"},  {97, u"\x10", u"\x10"},  {98, u"\x10", u"\x10"},  {100, u"\x10", u"\x10"},
        {101, u"\x10", u"\x10"}, {109, u"\x10", u"\x10"}, {103, u"\x10", u"\x10"}, {111, u"\x10", u"\x10"},
    };
    return rows;
}

SimulatedKeyLayout withCommon(SimulatedKeyLayout layout) {
    for (const auto& [code, base, shifted] : commonRows())
        layout.keys.emplace(code, std::array<std::u16string, 2>{base, shifted});
    return layout;
}

SimulatedKeyLayout usLayout() {
    return withCommon(layoutOf({
        {0, u"a", u"A"},  {1, u"s", u"S"},  {2, u"d", u"D"},   {3, u"f", u"F"},  {4, u"h", u"H"},  {5, u"g", u"G"},
        {6, u"z", u"Z"},  {7, u"x", u"X"},  {8, u"c", u"C"},   {9, u"v", u"V"},  {10, u"§", u"±"}, {11, u"b", u"B"},
        {12, u"q", u"Q"}, {13, u"w", u"W"}, {14, u"e", u"E"},  {15, u"r", u"R"}, {16, u"y", u"Y"}, {17, u"t", u"T"},
        {18, u"1", u"!"}, {19, u"2", u"@"}, {20, u"3", u"#"},  {21, u"4", u"$"}, {22, u"6", u"^"}, {23, u"5", u"%"},
        {24, u"=", u"+"}, {25, u"9", u"("}, {26, u"7", u"&"},  {27, u"-", u"_"}, {28, u"8", u"*"}, {29, u"0", u")"},
        {30, u"]", u"}"}, {31, u"o", u"O"}, {32, u"u", u"U"},  {33, u"[", u"{"}, {34, u"i", u"I"}, {35, u"p", u"P"},
        {37, u"l", u"L"}, {38, u"j", u"J"}, {39, u"'", u"\""}, {40, u"k", u"K"}, {41, u";", u":"}, {42, u"\\", u"|"},
        {43, u",", u"<"}, {44, u"/", u"?"}, {45, u"n", u"N"},  {46, u"m", u"M"}, {47, u".", u">"}, {50, u"`", u"~"},
    }));
}

SimulatedKeyLayout germanLayout() {
    return withCommon(layoutOf(
        {
            {0, u"a", u"A"},  {1, u"s", u"S"},   {2, u"d", u"D"},  {3, u"f", u"F"},  {4, u"h", u"H"},  {5, u"g", u"G"},
            {6, u"y", u"Y"},  {7, u"x", u"X"},   {8, u"c", u"C"},  {9, u"v", u"V"},  {10, u"^", u"°"}, {11, u"b", u"B"},
            {12, u"q", u"Q"}, {13, u"w", u"W"},  {14, u"e", u"E"}, {15, u"r", u"R"}, {16, u"z", u"Z"}, {17, u"t", u"T"},
            {18, u"1", u"!"}, {19, u"2", u"\""}, {20, u"3", u"§"}, {21, u"4", u"$"}, {22, u"6", u"&"}, {23, u"5", u"%"},
            {24, u"´", u"`"}, {25, u"9", u")"},  {26, u"7", u"/"}, {27, u"ß", u"?"}, {28, u"8", u"("}, {29, u"0", u"="},
            {30, u"+", u"*"}, {31, u"o", u"O"},  {32, u"u", u"U"}, {33, u"ü", u"Ü"}, {34, u"i", u"I"}, {35, u"p", u"P"},
            {37, u"l", u"L"}, {38, u"j", u"J"},  {39, u"ä", u"Ä"}, {40, u"k", u"K"}, {41, u"ö", u"Ö"}, {42, u"#", u"'"},
            {43, u",", u";"}, {44, u"-", u"_"},  {45, u"n", u"N"}, {46, u"m", u"M"}, {47, u".", u":"}, {50, u"<", u">"},
        },
        {10, 24}));
}

SimulatedKeyLayout russianLayout() {
    return withCommon(layoutOf({
        {0, u"ф", u"Ф"},  {1, u"ы", u"Ы"},   {2, u"в", u"В"},  {3, u"а", u"А"},  {4, u"р", u"Р"},  {5, u"п", u"П"},
        {6, u"я", u"Я"},  {7, u"ч", u"Ч"},   {8, u"с", u"С"},  {9, u"м", u"М"},  {10, u">", u"<"}, {11, u"и", u"И"},
        {12, u"й", u"Й"}, {13, u"ц", u"Ц"},  {14, u"у", u"У"}, {15, u"к", u"К"}, {16, u"н", u"Н"}, {17, u"е", u"Е"},
        {18, u"1", u"!"}, {19, u"2", u"\""}, {20, u"3", u"№"}, {21, u"4", u"%"}, {22, u"6", u","}, {23, u"5", u":"},
        {24, u"=", u"+"}, {25, u"9", u"("},  {26, u"7", u"."}, {27, u"-", u"_"}, {28, u"8", u";"}, {29, u"0", u")"},
        {30, u"ъ", u"Ъ"}, {31, u"щ", u"Щ"},  {32, u"г", u"Г"}, {33, u"х", u"Х"}, {34, u"ш", u"Ш"}, {35, u"з", u"З"},
        {37, u"д", u"Д"}, {38, u"о", u"О"},  {39, u"э", u"Э"}, {40, u"л", u"Л"}, {41, u"ж", u"Ж"}, {42, u"ё", u"Ё"},
        {43, u"б", u"Б"}, {44, u"/", u"?"},  {45, u"т", u"Т"}, {46, u"ь", u"Ь"}, {47, u"ю", u"Ю"}, {50, u"]", u"["},
    }));
}

// A one-character text the layout treats as a letter: Caps Lock shifts it, Control turns an
// ASCII one into its control character.
bool isLetter(const std::u16string& text) {
    if (text.size() != 1) return false;
    char16_t c = text[0];
    return (c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x430 && c <= 0x45F);
}

// The modifier state of a key translation is the older interfaces' modifier bits shifted right by 8.
bool holds(uint32_t modifierKeyState, uint32_t carbonModifier) {
    return (modifierKeyState & (carbonModifier >> 8)) != 0;
}

}  // namespace

std::u16string SimulatedKeyLayout::typedText(uint16_t keyCode, uint64_t eventFlags) const {
    auto key = keys.find(keyCode);
    if (key == keys.end()) return u"";
    bool shifted = (eventFlags & EventFlag::shift) != 0;
    if ((eventFlags & EventFlag::alphaShift) != 0 && isLetter(key->second[0])) shifted = true;
    return key->second[shifted ? 1 : 0];
}

KeyTranslation SimulatedKeyLayout::translate(uint16_t keyCode, KeyAction action, uint32_t modifierKeyState,
                                             uint32_t options, uint32_t& deadKeyState, size_t maxLength) const {
    if (action == KeyAction::up) return KeyTranslation{0, u""};
    auto key = keys.find(keyCode);
    std::u16string text;
    if (key != keys.end()) {
        bool command = holds(modifierKeyState, CarbonModifier::command);
        bool shifted = holds(modifierKeyState, CarbonModifier::shift);
        bool caps = holds(modifierKeyState, CarbonModifier::alphaLock);
        bool control = holds(modifierKeyState, CarbonModifier::control);
        if (action == KeyAction::display) {
            text = key->second[0];
        } else {
            text = key->second[shifted || (caps && isLetter(key->second[0])) ? 1 : 0];
            if (control && !command && text.size() == 1 && text[0] < 0x80 && isLetter(key->second[0])) {
                text = std::u16string(1, static_cast<char16_t>(text[0] & 0x1F));
            }
        }
        bool dead =
            deadKeys.count(keyCode) != 0 && action != KeyAction::display && (options & keyTranslateNoDeadKeysMask) == 0;
        if (dead && deadKeyState == 0) {
            deadKeyState = keyCode + 1u;
            return KeyTranslation{0, u""};
        }
    }
    if (deadKeyState != 0 && action != KeyAction::display) {
        auto pending = keys.find(static_cast<uint16_t>(deadKeyState - 1));
        if (pending != keys.end()) text = pending->second[0] + text;
        deadKeyState = 0;
    }
    if (text.size() > maxLength) return KeyTranslation{outputBufferTooSmall, u""};
    return KeyTranslation{0, text};
}

std::map<std::string, SimulatedKeyLayout> builtInKeyLayouts() {
    return {
        {"com.apple.keylayout.US", usLayout()},
        {"com.apple.keylayout.German", germanLayout()},
        {"com.apple.keylayout.Russian", russianLayout()},
    };
}

}  // namespace norvel2
