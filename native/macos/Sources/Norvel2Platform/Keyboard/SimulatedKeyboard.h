#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Keyboard/Keyboard.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyLayout.h"

namespace norvel2 {

// The keyboard of the simulated desktop.
//
// The event stream: a key the test presses (`pressKey`, `releaseKey`, `injectEvent`) and an
// event posted to the session (`post`) run through the session's enabled taps, newest first,
// each tap whose mask holds the event's type; a tap that swallows the event ends its way.
// Otherwise the front application receives it. While secure keyboard entry is on, or this
// process lacks accessibility trust, no tap sees key events. `postToPid` skips the taps and
// reaches that one process whether or not it is in front. Events pass one at a time, in the
// order they were injected or posted.
//
// What an application does with a key-down: an event with text inserts the text into its
// focused text field (SimulatedAccessibility); Command with the key that types "v" in the
// current layout pastes the pasteboard's plain text (asking a lazy item's provider on the
// delivering thread); Tab moves the focus to the next field; Delete deletes backwards; any
// other key types its character in the current layout. Key-ups change nothing.
//
// A tap scheduled on a queue gets its callback there and the delivering thread waits for the
// answer; if the answer does not come within the tap timeout (2 s unless set, a guard against a
// blocked tap thread; counted on the desktop's clock in time the process runs, so a stopped
// process does not lose its taps) the tap is disabled by timeout and the event passes.
// An event posted from a scheduled tap's callback does not wait for the event that tap holds:
// it passes right after that one, before the stream serves anyone else. An unscheduled tap's
// post passes at once, inside the event that tap is seeing.
//
// No lock is held while a tap's callback runs: the stream is handed from one delivering
// thread to the next in the order they came (`streamTurn_`), not guarded by a held mutex.
//
// Layouts: those of `builtInKeyLayouts` (US, German, Russian); tests may register more. The
// layout data of a source is its layout's name in bytes.
//
// Log lines (area "keyboard"): every event as "<origin>[ pid=P] type=T code=C flags=0xF[ repeat][ text=X]"
// with origin "hardware", "post" or "postToPid"; "swallowed tap=N <event>"; "dropped <event>"
// (no application to receive it); "paste pid=P", "paste ignored pid=P"; "tap created tap=N",
// "tap refused", "tap enabled tap=N", "tap disabled tap=N", "tap disabled reason=timeout|userInput tap=N",
// "tap enable refused tap=N", "tap invalidated tap=N"; "secureInput on[ pid=P]", "secureInput off".
class SimulatedKeyboard final : public Keyboard, public SimulatedDesktop::Component {
public:
    explicit SimulatedKeyboard(SimulatedDesktop& desktop);
    ~SimulatedKeyboard() override;

    std::shared_ptr<EventTap> createSessionTap(uint64_t eventMask, EventTapCallback callback) override;
    std::shared_ptr<EventSource> createEventSource(EventSourceState state) override;
    std::optional<KeyboardEvent> createKeyboardEvent(const EventSource& source, uint16_t keyCode,
                                                     bool keyDown) override;
    void post(const KeyboardEvent& event) override;
    void postToPid(pid_t pid, const KeyboardEvent& event) override;
    bool keyState(EventSourceState state, uint16_t keyCode) const override;
    double secondsSinceLastEventType(EventSourceState state, EventType type) const override;
    bool isSecureEventInputEnabled() const override;
    std::optional<SessionDictionary> copyCurrentSessionDictionary() const override;
    SymbolicHotKeys copySymbolicHotKeys() const override;
    std::optional<KeyLayoutData> layoutData(InputSource source) const override;
    uint32_t keyboardType() const override;
    KeyTranslation translateKey(const KeyLayoutData& layout, uint16_t keyCode, KeyAction action,
                                uint32_t modifierKeyState, uint32_t keyboardType, uint32_t options,
                                uint32_t& deadKeyState, size_t maxLength) const override;

    // --- Scripting: the user's hands ---

    // The user presses a key: the key is held from now on, a modifier key changes the flags
    // (a flags-changed event), any other key gives a key-down with the held modifiers. Returns
    // whether the event reached the application (false when a tap swallowed it).
    bool pressKey(uint16_t keyCode);
    bool releaseKey(uint16_t keyCode);
    // An autorepeat key-down of a held key.
    bool repeatKey(uint16_t keyCode);
    // Press and release.
    bool typeKey(uint16_t keyCode);
    // Any event as the hardware sends it (any type, any key code); the key state is unchanged.
    bool injectEvent(const KeyboardEvent& event);
    // The user types text into the front application's focused field, past the taps (for
    // preparing a field; the keyboard idle time restarts).
    bool userTypes(const std::string& text);
    // The keyboard has been idle this long (the last key-down was that long ago).
    void setKeyboardIdle(std::chrono::nanoseconds idle);

    // --- Scripting: taps ---

    enum class TapDisableReason { timeout, userInput };
    // The system disables every enabled tap and tells each callback (`tapDisabledBy...`).
    void disableTaps(TapDisableReason reason);
    // `setEnabled(true)` has no effect while set (a tap that cannot be re-enabled).
    void setTapsRefuseEnable(bool refuse);
    // `createSessionTap` answers none while set (even with trust).
    void setTapCreationRefused(bool refused);
    void setTapTimeout(std::chrono::nanoseconds timeout);
    size_t tapCount() const;         // taps not invalidated
    size_t enabledTapCount() const;  // of them, enabled

    // --- Scripting: system state ---

    // Secure keyboard entry on (held by `holder`, which need not be a running process) or off.
    void setSecureInput(std::optional<pid_t> holder);
    // Secure input on without a holder in the session dictionary.
    void setSecureInputWithoutHolder();
    // The session dictionary answered from now on, in place of the one derived from secure
    // input (none: the call gives nothing). `useDerivedSessionDictionary` undoes it.
    void overrideSessionDictionary(std::optional<SessionDictionary> dictionary);
    void useDerivedSessionDictionary();
    void setSymbolicHotKeys(SymbolicHotKeys hotkeys);
    // The input sources: a layout name, "" for a source without key-layout data (an input
    // method), or none for a missing source.
    void setInputSources(std::optional<std::string> currentKeyboard, std::optional<std::string> currentLayout,
                         std::optional<std::string> asciiCapable);
    using Layout = SimulatedKeyLayout;
    void registerLayout(const std::string& name, Layout layout);
    // How the application answers Command-V: it reads the pasteboard `delay` later on the
    // desktop's clock (see SimulatedDesktop::after), or never (none). At once unless set.
    void setPasteReadDelay(pid_t pid, std::optional<std::chrono::nanoseconds> delay);
    void setEventSourceCreationFails(bool fails);
    void setEventCreationFails(bool fails);

private:
    class Tap;
    class Source;

    struct Delivery {
        KeyboardEvent event;
        bool throughTaps = true;
        std::optional<pid_t> toPid;
        const char* origin = "";
    };
    // One place in the line for the event stream: a thread waiting for its turn (no delivery)
    // or an event a scheduled tap's callback posted (delivered by whoever holds the turn).
    struct StreamPlace {
        std::optional<Delivery> posted;
    };

    // What a scheduled tap's callback does when it starts only after the wait for it ended: an
    // event has gone on without the tap, a notice is still told.
    enum class LateCallback { skipped, run };
    // The tap's verdict on `event`. An unscheduled tap's callback runs on this thread; a
    // scheduled tap is asked on `queue` and waited for up to `timeout` of running time on
    // `clock`: none when its answer did not come in time, pass when the queue takes no more work.
    static std::optional<TapVerdict> askTap(const std::shared_ptr<Tap>& tap, const std::shared_ptr<TaskQueue>& queue,
                                            const KeyboardEvent& event, const std::shared_ptr<Clock>& clock,
                                            std::chrono::nanoseconds timeout, LateCallback late);
    bool deliver(const KeyboardEvent& event, bool throughTaps, std::optional<pid_t> toPid, const char* origin);
    bool deliverInTurn(const Delivery& delivery);
    void disableTapsInTurn(TapDisableReason reason);
    // Runs `work` holding the stream's turn (at once when the calling thread holds it already).
    bool inStreamTurn(const std::function<bool()>& work);
    // False when the calling thread holds the turn already.
    bool takeStreamTurn();
    // Delivers the events tap callbacks posted meanwhile, then hands the turn to the next.
    void passStreamTurn();
    void applyToApplication(const KeyboardEvent& event, std::optional<pid_t> toPid);
    static void pasteInto(SimulatedDesktop& desktop, pid_t pid);
    std::u16string typedTextLocked(uint16_t keyCode, uint64_t flags) const;
    std::optional<std::string> currentLayoutNameLocked() const;
    uint64_t modifierFlagsLocked() const;
    KeyboardEvent hardwareEventLocked(EventType type, uint16_t keyCode, bool autorepeat) const;

    SimulatedDesktop& desktop_;
    // The event stream's turn: events pass one at a time, in the order they came.
    std::mutex streamMutex_;
    std::condition_variable streamTurn_;
    bool streamBusy_ = false;
    std::thread::id streamHolder_;
    std::deque<std::shared_ptr<StreamPlace>> streamLine_;
    std::vector<std::weak_ptr<Tap>> taps_;  // newest first
    std::set<uint16_t> held_;
    bool capsLock_ = false;
    int64_t lastKeyDownAt_ = 0;
    bool secureInput_ = false;
    std::optional<pid_t> secureInputHolder_;
    std::optional<std::optional<SessionDictionary>> sessionOverride_;
    SymbolicHotKeys hotkeys_;
    std::optional<std::string> currentKeyboardSource_;
    std::optional<std::string> currentLayoutSource_;
    std::optional<std::string> asciiSource_;
    std::map<std::string, Layout> layouts_;
    bool sourceCreationFails_ = false;
    bool eventCreationFails_ = false;
    bool tapsRefuseEnable_ = false;
    bool tapCreationRefused_ = false;
    std::chrono::nanoseconds tapTimeout_ = std::chrono::seconds(2);
    std::map<pid_t, std::optional<std::chrono::nanoseconds>> pasteDelays_;
};

}  // namespace norvel2
