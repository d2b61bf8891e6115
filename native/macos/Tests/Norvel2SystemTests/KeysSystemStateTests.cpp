#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2System/Keys/SecureInputHolder.h"
#include "Norvel2System/Keys/SystemHotkeys.h"
#include "Norvel2System/Keys/SystemKeyNames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace norvel2;

namespace {

// --- Secure input ---

SessionDictionary sessionWith(SessionValue pid) { return {{sessionSecureInputPIDKey, pid}}; }

TEST(KeysSecureInputTest, HolderTable) {
    const SecureInputHolder::NameReader names = [](int32_t pid) -> std::optional<std::string> {
        if (pid == 100) return "Passwords";
        if (pid == 200) return "";
        return std::nullopt;
    };
    struct Case {
        const char* name;
        std::optional<SessionDictionary> session;
        std::optional<std::string> holder;
    };
    const Case cases[] = {
        {"no session", std::nullopt, std::nullopt},
        {"empty session", SessionDictionary{}, std::nullopt},
        {"no pid entry", SessionDictionary{{"kCGSSessionOnConsoleKey", true}}, std::nullopt},
        {"pid 0", sessionWith(int64_t{0}), std::nullopt},
        {"negative pid", sessionWith(int64_t{-5}), std::nullopt},
        {"pid as text", sessionWith(std::string("100")), std::nullopt},
        {"pid as boolean", sessionWith(true), std::nullopt},
        {"pid beyond 32 bits", sessionWith(int64_t{1} << 40), std::nullopt},
        {"named application", sessionWith(int64_t{100}), "Passwords"},
        {"pid as a real number", sessionWith(100.0), "Passwords"},
        {"application without a name", sessionWith(int64_t{200}), "PID 200"},
        {"no running application", sessionWith(int64_t{4711}), "PID 4711"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SecureInputHolder::holder(c.session, names), c.holder) << c.name;
    }
}

TEST(KeysSecureInputTest, LongHolderNameIsCutWithoutSplittingACharacter) {
    // 255 units, then a character of two units that would end at 257.
    const std::string name = std::string(255, 'a') + "\xF0\x9F\x98\x80" + std::string(44, 'b');
    const auto holder = SecureInputHolder::holder(sessionWith(int64_t{7}), [&](int32_t) { return name; });
    EXPECT_EQ(holder, std::string(255, 'a'));
}

TEST(KeysSecureInputTest, StateReadsTheSessionOnlyWhileSecureInputIsOn) {
    int sessionReads = 0;
    const SecureInputHolder::SessionReader session = [&]() -> std::optional<SessionDictionary> {
        ++sessionReads;
        return sessionWith(int64_t{4711});
    };
    const SecureInputHolder::NameReader noNames = [](int32_t) { return std::nullopt; };
    EXPECT_EQ(SecureInputHolder::state(false, session, noNames).toJSON(), nlohmann::json({{"secureInput", false}}));
    EXPECT_EQ(sessionReads, 0);
    EXPECT_EQ(SecureInputHolder::state(true, session, noNames).toJSON(),
              nlohmann::json({{"secureInput", true}, {"secureInputHolder", "PID 4711"}}));
    EXPECT_EQ(SecureInputHolder::state(
                  true, [] { return std::optional<SessionDictionary>{}; }, noNames)
                  .toJSON(),
              nlohmann::json({{"secureInput", true}}));
}

TEST(KeysSecureInputTest, StateOnTheSimulatedDesktop) {
    auto desktop = SimulatedDesktop::make();
    auto keyboard = desktop->component<SimulatedKeyboard>();
    auto applications = desktop->component<SimulatedApplications>();
    const pid_t passwords = applications->launch("Passwords");

    EXPECT_EQ(SecureInputHolder::state(keyboard, applications).toJSON(), nlohmann::json({{"secureInput", false}}));
    keyboard->setSecureInput(passwords);
    EXPECT_EQ(SecureInputHolder::state(keyboard, applications).toJSON(),
              nlohmann::json({{"secureInput", true}, {"secureInputHolder", "Passwords"}}));
    keyboard->setSecureInputWithoutHolder();
    EXPECT_EQ(SecureInputHolder::state(keyboard, applications).toJSON(), nlohmann::json({{"secureInput", true}}));
}

// --- System hotkeys ---

std::optional<SessionDictionary> hotkey(SessionValue enabled, SessionValue code, SessionValue modifiers) {
    return SessionDictionary{
        {symbolicHotKeyEnabledKey, enabled}, {symbolicHotKeyCodeKey, code}, {symbolicHotKeyModifiersKey, modifiers}};
}

TEST(KeysSystemHotkeysTest, EntryTable) {
    using Entries = std::vector<std::optional<SessionDictionary>>;
    struct Case {
        const char* name;
        int32_t status;
        bool hasList;  // the system gave a list at all
        Entries entries;
        bool expectList;
        std::vector<SystemHotkey> expected;
    };
    const std::vector<Case> cases = {
        {"failed status", -1, true, Entries{hotkey(true, int64_t{49}, int64_t{0x100})}, false, {}},
        {"no list", 0, false, {}, false, {}},
        {"an entry that is not a dictionary",
         0,
         true,
         Entries{hotkey(true, int64_t{49}, int64_t{0}), std::nullopt},
         false,
         {}},
        {"empty list", 0, true, Entries{}, true, {}},
        {"carbon bits to the mask", 0, true,
         Entries{hotkey(true, int64_t{1}, int64_t{0x200}), hotkey(true, int64_t{2}, int64_t{0x1000}),
                 hotkey(true, int64_t{3}, int64_t{0x800}), hotkey(true, int64_t{4}, int64_t{0x100}),
                 hotkey(true, int64_t{5}, int64_t{0x1900}), hotkey(true, int64_t{6}, int64_t{0x400 | 0x20000})},
         true, std::vector<SystemHotkey>{{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 14}, {6, 0}}},
        {"duplicates once, first position kept", 0, true,
         Entries{hotkey(true, int64_t{49}, int64_t{0x100}), hotkey(true, int64_t{50}, int64_t{0x100}),
                 hotkey(true, int64_t{49}, int64_t{0x100 | 0x400})},
         true, std::vector<SystemHotkey>{{49, 8}, {50, 8}}},
        {"disabled, unassigned, malformed entries skipped", 0, true,
         Entries{hotkey(false, int64_t{49}, int64_t{0x100}), hotkey(true, int64_t{65535}, int64_t{0}),
                 hotkey(true, int64_t{-1}, int64_t{0}), hotkey(int64_t{1}, int64_t{7}, int64_t{0}),
                 hotkey(true, std::string("7"), int64_t{0}), hotkey(true, int64_t{7}, std::string("0")),
                 SessionDictionary{{symbolicHotKeyEnabledKey, true}}, hotkey(true, int64_t{255}, int64_t{0})},
         true, std::vector<SystemHotkey>{{255, 0}}},
    };
    for (const Case& c : cases) {
        SymbolicHotKeys input;
        input.status = c.status;
        if (c.hasList) input.entries = c.entries;
        const auto result = SystemHotkeys::fromSymbolicHotKeys(input);
        ASSERT_EQ(result.has_value(), c.expectList) << c.name;
        if (result) {
            EXPECT_EQ(*result, c.expected) << c.name;
        }
    }
}

TEST(KeysSystemHotkeysTest, MoreThanTheCapIsNotTrusted) {
    auto entries = [](int count) {
        std::vector<std::optional<SessionDictionary>> list;
        for (int i = 0; i < count; ++i) list.push_back(hotkey(true, int64_t{i % 256}, int64_t{(i / 256) * 0x100}));
        return SymbolicHotKeys{0, list};
    };
    EXPECT_EQ(SystemHotkeys::fromSymbolicHotKeys(entries(256))->size(), 256u);
    EXPECT_EQ(SystemHotkeys::fromSymbolicHotKeys(entries(257)), std::nullopt);
    // Duplicates do not count towards the cap.
    auto doubled = entries(256);
    doubled.entries->insert(doubled.entries->end(), doubled.entries->begin(), doubled.entries->end());
    EXPECT_EQ(SystemHotkeys::fromSymbolicHotKeys(doubled)->size(), 256u);
}

TEST(KeysSystemHotkeysTest, ReadsTheKeyboardsList) {
    auto desktop = SimulatedDesktop::make();
    auto keyboard = desktop->component<SimulatedKeyboard>();
    keyboard->setSymbolicHotKeys(
        {0, std::vector<std::optional<SessionDictionary>>{hotkey(true, int64_t{49}, int64_t{0x100}),
                                                          hotkey(false, int64_t{20}, int64_t{0x300})}});
    EXPECT_EQ(SystemHotkeys::read(*keyboard), (std::vector<SystemHotkey>{{49, 8}}));
}

// --- Key names ---

std::string nameOf(const std::vector<KeyName>& names, int keyCode) {
    return names.at(static_cast<size_t>(keyCode)).name;
}

TEST(KeysKeyNamesTest, NamesUnderUSAndGermanLayouts) {
    auto desktop = SimulatedDesktop::make();
    auto keyboard = desktop->component<SimulatedKeyboard>();
    keyboard->setInputSources("com.apple.keylayout.US", "com.apple.keylayout.US", "com.apple.keylayout.US");
    auto us = SystemKeyNames::read(*keyboard);
    ASSERT_EQ(us.size(), 128u);
    for (size_t i = 0; i < us.size(); ++i) ASSERT_EQ(us[i].keyCode, static_cast<int64_t>(i));

    keyboard->setInputSources("com.apple.keylayout.German", "com.apple.keylayout.German", "com.apple.keylayout.US");
    auto german = SystemKeyNames::read(*keyboard);

    struct Case {
        int keyCode;
        const char* us;
        const char* german;
    };
    const Case cases[] = {
        {0, "A", "A"},
        {6, "Z", "Y"},
        {16, "Y", "Z"},
        {41, ";", "Ö"},
        {27, "-", "SS"},
        {36, "↩", "↩"},
        {48, "⇥", "⇥"},
        {49, "␣", "␣"},
        {51, "⌫", "⌫"},
        {53, "⎋", "⎋"},
        {117, "⌦", "⌦"},
        {123, "←", "←"},
        {124, "→", "→"},
        {125, "↓", "↓"},
        {126, "↑", "↑"},
        {115, "↖", "↖"},
        {119, "↘", "↘"},
        {116, "⇞", "⇞"},
        {121, "⇟", "⇟"},
        {63, "🌐", "🌐"},
        {122, "F1", "F1"},
        {120, "F2", "F2"},
        {99, "F3", "F3"},
        {118, "F4", "F4"},
        {96, "F5", "F5"},
        {97, "F6", "F6"},
        {98, "F7", "F7"},
        {100, "F8", "F8"},
        {101, "F9", "F9"},
        {109, "F10", "F10"},
        {103, "F11", "F11"},
        {111, "F12", "F12"},
        {105, "F13", "F13"},
        {107, "F14", "F14"},
        {113, "F15", "F15"},
        {106, "F16", "F16"},
        {64, "F17", "F17"},
        {79, "F18", "F18"},
        {80, "F19", "F19"},
        {90, "F20", "F20"},
        {76, "Key 76", "Key 76"},  // keypad Enter types a control character
        {71, "Key 71", "Key 71"},  // keypad Clear too
        {52, "Key 52", "Key 52"},  // no key there: nothing typed
        {69, "+", "+"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nameOf(us, c.keyCode), c.us) << "US key " << c.keyCode;
        EXPECT_EQ(nameOf(german, c.keyCode), c.german) << "German key " << c.keyCode;
    }
}

TEST(KeysKeyNamesTest, WithoutLayoutDataOnlySymbolsAndFunctionKeysHaveNames) {
    auto desktop = SimulatedDesktop::make();
    auto keyboard = desktop->component<SimulatedKeyboard>();
    for (const std::optional<std::string>& source : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        keyboard->setInputSources(source, "com.apple.keylayout.US", "com.apple.keylayout.US");
        auto names = SystemKeyNames::read(*keyboard);
        EXPECT_EQ(nameOf(names, 0), "Key 0");
        EXPECT_EQ(nameOf(names, 49), "␣");
        EXPECT_EQ(nameOf(names, 122), "F1");
    }
    // A layout the translation does not know answers with an error status.
    keyboard->setInputSources("com.example.unknown", "com.apple.keylayout.US", "com.apple.keylayout.US");
    EXPECT_EQ(nameOf(SystemKeyNames::read(*keyboard), 0), "Key 0");
}

TEST(KeysKeyNamesTest, TranslationsAreUpperCasedAndCheckedForControlCharacters) {
    auto desktop = SimulatedDesktop::make();
    auto keyboard = desktop->component<SimulatedKeyboard>();
    SimulatedKeyboard::Layout layout;
    layout.keys[0] = {u"é", u"É"};
    layout.keys[1] = {u"\U0001D4B6", u""};                        // a letter outside the basic plane
    layout.keys[2] = {std::u16string(1, char16_t(0xD800)), u""};  // a lone surrogate: replaced, still a name
    layout.keys[3] = {u"a\u200Bb", u""};                          // a format character
    layout.keys[4] = {u"abcde", u""};                             // longer than the translation's room
    layout.keys[5] = {u"\x7f", u""};
    keyboard->registerLayout("test.layout", layout);
    keyboard->setInputSources("test.layout", "test.layout", "com.apple.keylayout.US");
    auto names = SystemKeyNames::read(*keyboard);
    EXPECT_EQ(nameOf(names, 0), "É");
    EXPECT_EQ(nameOf(names, 1), "\U0001D4B6");
    EXPECT_EQ(nameOf(names, 2), "\uFFFD");
    EXPECT_EQ(nameOf(names, 3), "Key 3");
    EXPECT_EQ(nameOf(names, 4), "Key 4");
    EXPECT_EQ(nameOf(names, 5), "Key 5");
    EXPECT_EQ(nameOf(names, 6), "Key 6");
}

}  // namespace
