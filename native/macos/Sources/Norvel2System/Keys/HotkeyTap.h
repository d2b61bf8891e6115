#pragma once

// The helper's global keyboard event tap. On a thread of its own ("Norvel2.EventTap") it runs
// every key event through the hotkey policy, removes the dictation shortcuts from the event
// stream and hands each event, in the main process's clock, to the key-event ring; the key
// writer ("Norvel2.key-writer") reports the ring as "KeyEvent" and, after an overflow, one
// "HelperState" with the key-state snapshot. It keeps the tap alive: re-enables a tap the
// system disabled (and gives up after twenty disables within five seconds), checks it every
// second, re-creates a missing one at most every five seconds and 1.5 s after a wake. It ends
// a push-to-talk hold when secure keyboard entry takes the keyboard.
//
// Threads: the owner (the host's main thread) calls start, close, enabled, update, applyClock
// and setRecordReleased. The tap thread runs the tap callback, the ticks, re-enabling, hold
// watches and wake re-creation; it is the ring's only producer, the key writer its only
// consumer. One lock guards the shared state; it is never held while calling a callback
// (the sink, recordReleased, failure), the tap's enable test or the tap itself.
// Lifetime: make() gives a shared object; callbacks hold it weakly, the key writer strongly
// until close(). Call close() once before dropping the last reference.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Norvel2System/SystemMessageSink.h"

#include "Norvel2Contract/MessageType.h"
#include "Norvel2Contract/NestedRecords.h"
#include "Norvel2Contract/ValueSet.h"
#include "Norvel2EventQueue/EventQueue.h"
#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/ClockAnchor.h"
#include "Norvel2Platform/Dispatch/Semaphore.h"
#include "Norvel2Platform/Keyboard/Keyboard.h"
#include "Norvel2Platform/Permissions/Permissions.h"
#include "Norvel2System/Keys/HostHotkeyTap.h"
#include "Norvel2System/Keys/HotkeyPolicy.h"

namespace norvel2 {

class OneShotTimer;
class RepeatingTimer;
class RunLoop;
class SerialQueue;

// The tap could not be built (its ring could not be allocated): domain "Norvel2", code 70.
class HotkeyTapError : public std::runtime_error {
public:
    HotkeyTapError() : std::runtime_error("Norvel2 error 70: no memory for the key-event ring") {}
    const char* domain() const noexcept { return "Norvel2"; }
    int code() const noexcept { return 70; }
};

class HotkeyTap final : public HostHotkeyTap, public std::enable_shared_from_this<HotkeyTap> {
public:
    using CreateTap = std::function<std::shared_ptr<EventTap>(uint64_t eventMask, EventTapCallback callback)>;
    // Told when a push-to-talk hold ends; both times in the main process's clock.
    using RecordReleased = std::function<void(uint64_t pressedAt, uint64_t at)>;

    struct Dependencies {
        std::shared_ptr<Keyboard> keyboard;                      // key state, secure input and the session dictionary
        std::shared_ptr<Applications> applications;              // the wake notice, names of secure-input holders
        std::shared_ptr<Permissions> permissions;                // the permission states of the gap report
        std::shared_ptr<Clock> clock;                            // uptime; the system clock when null
        std::shared_ptr<RunLoop> tapLoop;                        // the tap thread's; one on `clock` when null
        std::function<bool()> permission;                        // accessibility trust for the tap; required
        CreateTap createTap;                                     // required; sessionTap(keyboard) on a desktop
        std::weak_ptr<SystemMessageSink> sink;                   // required; "KeyEvent" and "HelperState"
        std::function<void(const std::string& reason)> failure;  // fatal tap failure ("tap_storm"); required
        std::function<bool()> secureInput;                       // default: the keyboard's secure-input state
        std::function<bool(const EventTap& tap)> tapIsEnabled;   // default: the tap's own state
        std::function<void(std::string_view line)> diagnosticLine;  // default: a line on standard error
        std::function<n2_queue*()> makeQueue;                       // default: n2_queue_create
    };

    // Key down, key up and modifier changes.
    static constexpr uint64_t eventMask =
        eventMaskBit(EventType::keyDown) | eventMaskBit(EventType::keyUp) | eventMaskBit(EventType::flagsChanged);

    // Throws HotkeyTapError when the ring cannot be allocated, std::invalid_argument when a
    // required dependency is missing.
    static std::shared_ptr<HotkeyTap> make(Dependencies dependencies);
    ~HotkeyTap() override;

    HotkeyTap(const HotkeyTap&) = delete;
    HotkeyTap& operator=(const HotkeyTap&) = delete;

    // The standard factory: a session tap at the head of the keyboard's event stream.
    static CreateTap sessionTap(std::shared_ptr<Keyboard> keyboard);
    // Event flags to the 6-bit mask shift 1, control 2, option 4, command 8, fn 16, caps lock 32.
    static uint8_t modifierBits(uint64_t flags);
    // "HOTKEY_TAP_DISABLED:timeout" or ":userInput" for the two disable notices, else none.
    static std::optional<std::string> disabledDiagnostic(EventType type);

    static Schema keyEventPayload(const N2KeyEvent& event);
    static KeyState keyStatePayload(const N2KeySnapshot& snapshot);
    // "secureInput", "secureInputHolder" when known, "tapEnabled" and "permissions".
    Schema helperState() const;

    // Starts the key writer and the tap thread; returns once the thread ran its first check.
    void start() override;
    // Stops everything; true when the tap thread and the key writer each ended within 2 s of
    // the time this process runs, counted on the clock (a stop of ours does not cut it short).
    bool close() override;

    // A tap exists and is enabled.
    bool enabled() const override;
    // A hold in progress is left alone.
    void update(const std::vector<HotkeyShortcut>& shortcuts, contract::Mode mode) override;
    void update(bool active, bool ownWindow, bool suspended) override;
    // Until the first call every key passes unseen and unreported.
    void applyClock(uint64_t main, uint64_t peer);
    void applyClock(const ClockAnchor& anchor) override;
    void setRecordReleased(RecordReleased callback) override;

private:
    struct Cache {
        HotkeyPolicy policy;
        std::shared_ptr<EventTap> tap;
        std::optional<ClockAnchor> anchor;
        uint64_t sequence = 0;
        bool closing = false;
        uint64_t disabledAt = 0;
        int disabledCount = 0;
        bool storm = false;
        uint64_t holdWatch = 0;
    };
    struct TapThread;

    explicit HotkeyTap(Dependencies dependencies, n2_queue* events);

    TapVerdict handle(EventType type, const KeyboardEvent& event);
    void health();
    void removeTap();
    void reenable(const std::string& line);
    void startHoldWatch(uint64_t generation);
    void watchHold(uint64_t generation);
    void endHoldUnderSecureInput();
    void recreateAfterWake();
    void writeEvents();
    void diagnose(std::string line);
    EventTapCallback tapCallback();

    Dependencies deps_;
    mutable std::mutex lock_;
    Cache cache_;
    RecordReleased recordReleased_;  // under lock_
    n2_queue* events_;
    std::shared_ptr<TapThread> thread_;
    Semaphore writerEnded_;
    std::unique_ptr<SerialQueue> writer_;
    std::unique_ptr<SerialQueue> diagnostics_;
    std::shared_ptr<void> wakeObserver_;  // start and close only
    bool started_ = false;                // owner's thread only

    // The tap thread's own (and start()'s, before the thread runs).
    uint64_t lastAttempt_ = 0;
    bool scheduled_ = false;
    std::unique_ptr<RepeatingTimer> holdWatchTimer_;
    std::unique_ptr<OneShotTimer> wakeTimer_;
};

}  // namespace norvel2
