#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Norvel2Platform/Dispatch/TaskQueue.h"

namespace norvel2 {

// Virtual key codes of the keyboard, with the platform's values (the ANSI names are the key
// positions of a US keyboard; what a key types depends on the layout).
namespace VirtualKey {
inline constexpr uint16_t ansiA = 0, ansiS = 1, ansiD = 2, ansiF = 3, ansiH = 4, ansiG = 5, ansiZ = 6, ansiX = 7,
                          ansiC = 8, ansiV = 9, isoSection = 10, ansiB = 11, ansiQ = 12, ansiW = 13, ansiE = 14,
                          ansiR = 15, ansiY = 16, ansiT = 17, ansi1 = 18, ansi2 = 19, ansi3 = 20, ansi4 = 21,
                          ansi6 = 22, ansi5 = 23, ansiEqual = 24, ansi9 = 25, ansi7 = 26, ansiMinus = 27, ansi8 = 28,
                          ansi0 = 29, ansiRightBracket = 30, ansiO = 31, ansiU = 32, ansiLeftBracket = 33, ansiI = 34,
                          ansiP = 35, returnKey = 36, ansiL = 37, ansiJ = 38, ansiQuote = 39, ansiK = 40,
                          ansiSemicolon = 41, ansiBackslash = 42, ansiComma = 43, ansiSlash = 44, ansiN = 45,
                          ansiM = 46, ansiPeriod = 47, tab = 48, space = 49, ansiGrave = 50, deleteKey = 51,
                          escape = 53, rightCommand = 54, command = 55, shift = 56, capsLock = 57, option = 58,
                          control = 59, rightShift = 60, rightOption = 61, rightControl = 62, function = 63, f17 = 64,
                          keypadDecimal = 65, keypadMultiply = 67, keypadPlus = 69, keypadClear = 71, keypadDivide = 75,
                          keypadEnter = 76, keypadMinus = 78, f18 = 79, f19 = 80, keypadEquals = 81, keypad0 = 82,
                          keypad1 = 83, keypad2 = 84, keypad3 = 85, keypad4 = 86, keypad5 = 87, keypad6 = 88,
                          keypad7 = 89, f20 = 90, keypad8 = 91, keypad9 = 92, f5 = 96, f6 = 97, f7 = 98, f3 = 99,
                          f8 = 100, f9 = 101, f11 = 103, f13 = 105, f16 = 106, f14 = 107, f10 = 109, f12 = 111,
                          f15 = 113, home = 115, pageUp = 116, forwardDelete = 117, f4 = 118, end = 119, f2 = 120,
                          pageDown = 121, f1 = 122, leftArrow = 123, rightArrow = 124, downArrow = 125, upArrow = 126;
}  // namespace VirtualKey

// Event flag bits, with the platform's values.
namespace EventFlag {
inline constexpr uint64_t alphaShift = 0x10000;  // caps lock
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t alternate = 0x80000;  // option
inline constexpr uint64_t command = 0x100000;
inline constexpr uint64_t numericPad = 0x200000;
inline constexpr uint64_t help = 0x400000;
inline constexpr uint64_t secondaryFn = 0x800000;
inline constexpr uint64_t nonCoalesced = 0x100;
}  // namespace EventFlag

// Event types, with the platform's values; any other value (a mouse event) can occur too.
enum class EventType : uint32_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    mouseMoved = 5,
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    tapDisabledByTimeout = 0xFFFFFFFE,  // the tap took too long; the system disabled it
    tapDisabledByUserInput = 0xFFFFFFFF,
};

// The bit of `type` in a tap's event mask.
constexpr uint64_t eventMaskBit(EventType type) {
    auto value = static_cast<uint32_t>(type);
    return value < 64 ? uint64_t{1} << value : 0;
}

// One keyboard event as a tap sees it, or as it is posted.
struct KeyboardEvent {
    EventType type = EventType::keyDown;
    int64_t keyCode = 0;      // the key-code field (a 64-bit field; real keys are below 128)
    uint64_t flags = 0;       // EventFlag bits
    bool autorepeat = false;  // the autorepeat field is non-zero
    uint64_t timestamp = 0;   // uptime in nanoseconds when the event was made
    std::u16string unicode;   // the text the event types instead of its key's character
};

enum class TapVerdict { pass, swallow };

// Runs for every event that reaches the tap; `swallow` removes the event from the stream.
using EventTapCallback = std::function<TapVerdict(EventType type, const KeyboardEvent& event)>;

// An installed event tap (the tap's port). Its callback runs on the queue the tap is scheduled
// on, with the event held until it answers; unscheduled, on the thread that injects or posts
// the event. The callback must answer quickly: a tap that keeps an event too long is disabled
// by the system, which then sends it `tapDisabledByTimeout`. Operations may be called from any
// thread; after `invalidate` returns, no callback starts (one running finishes).
class EventTap {
public:
    virtual ~EventTap() = default;

    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    // Adds the tap's source to a run loop (or any queue): callbacks run there from now on.
    virtual void schedule(std::shared_ptr<TaskQueue> queue) = 0;
    virtual void unschedule() = 0;
    virtual void invalidate() = 0;
};

enum class EventSourceState : int32_t {
    privateState = -1,
    combinedSession = 0,
    hidSystem = 1,
};

// A source for synthetic events.
class EventSource {
public:
    virtual ~EventSource() = default;
    virtual EventSourceState state() const = 0;
};

// A value of the login session's dictionary.
using SessionValue = std::variant<bool, int64_t, double, std::string>;
using SessionDictionary = std::map<std::string, SessionValue>;
inline constexpr const char* sessionSecureInputPIDKey = "kCGSSessionSecureInputPID";

// The symbolic hotkeys as the system lists them: a status (0 for success) and the entries;
// an entry that is not a dictionary is none.
struct SymbolicHotKeys {
    int32_t status = 0;
    std::optional<std::vector<std::optional<SessionDictionary>>> entries;
};
inline constexpr const char* symbolicHotKeyEnabledKey = "kHISymbolicHotKeyEnabled";
inline constexpr const char* symbolicHotKeyCodeKey = "kHISymbolicHotKeyCode";
inline constexpr const char* symbolicHotKeyModifiersKey = "kHISymbolicHotKeyModifiers";

// Modifier bits of the older keyboard interfaces (symbolic hotkeys; shifted right by 8 they
// are the modifier state of a key translation).
namespace CarbonModifier {
inline constexpr uint32_t command = 0x100;
inline constexpr uint32_t shift = 0x200;
inline constexpr uint32_t alphaLock = 0x400;
inline constexpr uint32_t option = 0x800;
inline constexpr uint32_t control = 0x1000;
}  // namespace CarbonModifier

// Which input source to ask for its key layout.
enum class InputSource {
    currentKeyboard,        // the current keyboard input source (may be an input method)
    currentKeyboardLayout,  // the current keyboard layout
    currentASCIICapable,    // the current ASCII-capable keyboard layout
};

// The Unicode key-layout data of an input source; only `Keyboard::translateKey` reads it.
struct KeyLayoutData {
    std::vector<uint8_t> bytes;
};

enum class KeyAction : uint16_t { down = 0, up = 1, autoKey = 2, display = 3 };
inline constexpr uint32_t keyTranslateNoDeadKeysMask = 1;

struct KeyTranslation {
    int32_t status = 0;  // 0 for success
    std::u16string text;
};

// The keyboard: the session event tap, synthetic key events, key state and idle time, secure
// keyboard entry, the system's symbolic hotkeys and the keyboard layouts.
// Thread rules: every operation may be called from any thread, also at the same time.
// A tap's callback may post to the session: the event passes after the one the tap holds.
// Posting from a tap's callback queue outside its callback waits for that tap: don't.
class Keyboard {
public:
    virtual ~Keyboard() = default;

    // A tap at the head of the session's event stream that sees the events of `eventMask` and
    // may remove them. Disabled until `setEnabled(true)`. None when the system refuses (no
    // accessibility trust).
    virtual std::shared_ptr<EventTap> createSessionTap(uint64_t eventMask, EventTapCallback callback) = 0;

    // None when the source cannot be made.
    virtual std::shared_ptr<EventSource> createEventSource(EventSourceState state) = 0;
    // A key-down or key-up event of the source with no flags and no text; none when it cannot
    // be made.
    virtual std::optional<KeyboardEvent> createKeyboardEvent(const EventSource& source, uint16_t keyCode,
                                                             bool keyDown) = 0;
    // Into the session's event stream: through the session's taps to the front application.
    virtual void post(const KeyboardEvent& event) = 0;
    // To one process only, past every tap, whether or not it is in front.
    virtual void postToPid(pid_t pid, const KeyboardEvent& event) = 0;

    // Whether the key is held now.
    virtual bool keyState(EventSourceState state, uint16_t keyCode) const = 0;
    // Seconds since the last event of that type.
    virtual double secondsSinceLastEventType(EventSourceState state, EventType type) const = 0;

    virtual bool isSecureEventInputEnabled() const = 0;
    // The login session's dictionary; while secure input is on it names the holder's pid
    // under `sessionSecureInputPIDKey`.
    virtual std::optional<SessionDictionary> copyCurrentSessionDictionary() const = 0;

    virtual SymbolicHotKeys copySymbolicHotKeys() const = 0;

    // The key layout of an input source; none when the source is missing or has no layout data.
    virtual std::optional<KeyLayoutData> layoutData(InputSource source) const = 0;
    // The machine's keyboard type.
    virtual uint32_t keyboardType() const = 0;
    // What `keyCode` types under `layout` with the given modifier state (CarbonModifier bits
    // shifted right by 8); at most `maxLength` UTF-16 units. `deadKeyState` carries a pending
    // dead key between calls (start at 0).
    virtual KeyTranslation translateKey(const KeyLayoutData& layout, uint16_t keyCode, KeyAction action,
                                        uint32_t modifierKeyState, uint32_t keyboardType, uint32_t options,
                                        uint32_t& deadKeyState, size_t maxLength) const = 0;
};

}  // namespace norvel2
