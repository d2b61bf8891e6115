/*
 * Simulates the macOS keyboard for tests: event taps, event sources, hardware key presses, and the
 * effect of key downs on the target application's focused field. Every delivery goes through a
 * shared stream that admits one thread at a time, in arrival order. Inside its turn, deliverInTurn
 * collects the eligible taps under the desktop mutex and then asks each one outside it, inline or
 * on the tap's queue within a time bound. A swallow stops the event; otherwise applyToApplication
 * types, pastes, tabs or deletes. The desktop mutex guards the keyboard's state and the taps'
 * fields, while streamMutex_ guards only the stream's busy flag, holder and line.
 */
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"

#include <cstdio>
#include <exception>

#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Desktop/SimulatedText.h"
#include "Norvel2Platform/Dispatch/RunningTimeBound.h"
#include "Norvel2Platform/Dispatch/Semaphore.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"

namespace norvel2 {

namespace {

// Returned by translateKey when the layout data names no registered layout.
constexpr int32_t paramError = -50;
constexpr uint32_t simulatedKeyboardType = 40;  // what every simulated keyboard reports

// Left and right variants map to one flag. Nullopt means the key is not a modifier, which is how
// pressKey and releaseKey choose between flagsChanged and keyDown/keyUp.
std::optional<uint64_t> modifierFlag(uint16_t keyCode) {
    switch (keyCode) {
        case VirtualKey::command:
        case VirtualKey::rightCommand:
            return EventFlag::command;
        case VirtualKey::shift:
        case VirtualKey::rightShift:
            return EventFlag::shift;
        case VirtualKey::option:
        case VirtualKey::rightOption:
            return EventFlag::alternate;
        case VirtualKey::control:
        case VirtualKey::rightControl:
            return EventFlag::control;
        case VirtualKey::function:
            return EventFlag::secondaryFn;
        case VirtualKey::capsLock:
            return EventFlag::alphaShift;
        default:
            return std::nullopt;
    }
}

// True for C0 controls (below 0x20), DEL, C1 controls (0x80 to 0x9F), or empty text. For example,
// text u"\x1b" or a key missing from the layout (text "") is not inserted by applyToApplication.
bool hasControl(const std::u16string& text) {
    for (char16_t c : text) {
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return true;
    }
    return text.empty();
}

// Builds a one-line log form such as "type=N code=0 flags=0x0 repeat text=a". The repeat and text
// parts appear only when set.
std::string describe(const KeyboardEvent& event) {
    // 32 bytes hold "0x", up to 16 hex digits and the terminator.
    char flags[32];
    std::snprintf(flags, sizeof flags, "0x%llx", static_cast<unsigned long long>(event.flags));
    std::string text = "type=" + std::to_string(static_cast<uint32_t>(event.type)) +
                       " code=" + std::to_string(event.keyCode) + " flags=" + flags;
    if (event.autorepeat) text += " repeat";
    if (!event.unicode.empty()) text += " text=" + simulated::utf8(event.unicode);
    return text;
}

// A scheduled tap's answer, from its queue to the delivering thread.
struct Answer {
    // Starts at zero, so the deliverer blocks until the task signals.
    explicit Answer(std::shared_ptr<Clock> clock) : given(0, std::move(clock)) {}

    Semaphore given;  // signalled once `verdict` is set; its waits follow the desktop's clock
    std::mutex mutex;
    std::optional<TapVerdict> verdict;
    // Under LateCallback::skipped, a task that starts after this is set returns without calling
    // the tap.
    bool abandoned = false;  // the deliverer gave up waiting: the event has gone on without the tap
};

// The keyboard whose scheduled tap callback the current thread is running, if any: a post
// from there must not wait for the stream (the stream's holder may be waiting for the callback).
thread_local const SimulatedKeyboard* keyboardInScheduledTapCallback = nullptr;

}  // namespace

// --- Taps ---

class SimulatedKeyboard::Tap final : public EventTap {
public:
    // Holds the desktop weakly, so once the desktop is gone every method returns early or reports
    // false. A new tap is valid but disabled until setEnabled(true).
    Tap(std::weak_ptr<SimulatedDesktop> desktop, SimulatedKeyboard& keyboard, uint64_t mask, EventTapCallback callback,
        uint64_t id)
        : desktop_(std::move(desktop)), keyboard_(keyboard), mask(mask), callback(std::move(callback)), id(id) {}

    // A no-op on an invalidated tap. Enabling is refused while tapsRefuseEnable_ is set, but
    // disabling always goes through.
    void setEnabled(bool enabled) override {
        auto desktop = desktop_.lock();
        if (!desktop) return;
        std::lock_guard<std::mutex> guard(desktop->mutex());
        if (!valid) return;
        if (enabled && keyboard_.tapsRefuseEnable_) {
            desktop->log("keyboard", "tap enable refused tap=" + std::to_string(id));
            return;
        }
        this->enabled = enabled;
        desktop->log("keyboard",
                     std::string("tap ") + (enabled ? "enabled" : "disabled") + " tap=" + std::to_string(id));
    }

    bool isEnabled() const override {
        auto desktop = desktop_.lock();
        if (!desktop) return false;
        std::lock_guard<std::mutex> guard(desktop->mutex());
        return valid && enabled;
    }

    // Ignored once invalidated. A tap with no queue has its callback run inline on the delivering
    // thread (see askTap).
    void schedule(std::shared_ptr<TaskQueue> queue) override {
        auto desktop = desktop_.lock();
        if (!desktop) return;
        std::lock_guard<std::mutex> guard(desktop->mutex());
        if (valid) this->queue = std::move(queue);
    }

    void unschedule() override {
        auto desktop = desktop_.lock();
        if (!desktop) return;
        std::lock_guard<std::mutex> guard(desktop->mutex());
        queue.reset();
    }

    // Runs only once. Clears enabled and queue, and the next deliverInTurn erases the tap from
    // taps_.
    void invalidate() override {
        auto desktop = desktop_.lock();
        if (!desktop) return;
        std::lock_guard<std::mutex> guard(desktop->mutex());
        if (!valid) return;
        valid = false;
        enabled = false;
        queue.reset();
        desktop->log("keyboard", "tap invalidated tap=" + std::to_string(id));
    }

    // Takes the desktop mutex, so callers must not already hold it. callOnQueue uses it from the
    // queue's thread.
    bool validNow() const {
        auto desktop = desktop_.lock();
        if (!desktop) return false;
        std::lock_guard<std::mutex> guard(desktop->mutex());
        return valid;
    }

    // On the tap's queue: its callback, unless the tap has gone or been invalidated meanwhile.
    static TapVerdict callOnQueue(const std::weak_ptr<Tap>& weak, const KeyboardEvent& event) {
        // A tap that was released or invalidated before its queue got to the task lets the event
        // pass.
        auto tap = weak.lock();
        if (!tap || !tap->validNow()) return TapVerdict::pass;
        // Sets the thread-local marker for the callback's duration and restores the previous value
        // on exit, even when the callback throws. This lets deliver recognize posts made from
        // inside the callback.
        struct Mark {
            const SimulatedKeyboard* outer;
            explicit Mark(const SimulatedKeyboard& keyboard) : outer(keyboardInScheduledTapCallback) {
                keyboardInScheduledTapCallback = &keyboard;
            }
            ~Mark() { keyboardInScheduledTapCallback = outer; }
        } mark(tap->keyboard_);
        return tap->callback(event.type, event);
    }

    std::weak_ptr<SimulatedDesktop> desktop_;
    SimulatedKeyboard& keyboard_;
    // Guarded by the desktop's mutex.
    const uint64_t mask;
    const EventTapCallback callback;
    const uint64_t id;
    bool enabled = false;
    bool valid = true;
    // Null means the callback runs inline, without a time bound.
    std::shared_ptr<TaskQueue> queue;
};

// Only records its state. createKeyboardEvent does not read the source.
class SimulatedKeyboard::Source final : public EventSource {
public:
    explicit Source(EventSourceState state) : state_(state) {}
    EventSourceState state() const override { return state_; }

private:
    EventSourceState state_;
};

// All three input sources start on the US layout, so typedText uses it until setInputSources
// changes them.
SimulatedKeyboard::SimulatedKeyboard(SimulatedDesktop& desktop) : desktop_(desktop), layouts_(builtInKeyLayouts()) {
    currentKeyboardSource_ = "com.apple.keylayout.US";
    currentLayoutSource_ = "com.apple.keylayout.US";
    asciiSource_ = "com.apple.keylayout.US";
    auto entry = [](bool enabled, int64_t code, int64_t modifiers) {
        return SessionDictionary{{symbolicHotKeyEnabledKey, enabled},
                                 {symbolicHotKeyCodeKey, code},
                                 {symbolicHotKeyModifiersKey, modifiers}};
    };
    // Spotlight, the previous input source, two screenshot shortcuts, and one switched off.
    hotkeys_.status = 0;
    // copySymbolicHotKeys returns these entries in this order.
    hotkeys_.entries = std::vector<std::optional<SessionDictionary>>{
        entry(true, VirtualKey::space, CarbonModifier::command),
        entry(true, VirtualKey::space, CarbonModifier::control),
        entry(true, VirtualKey::ansi3, CarbonModifier::command | CarbonModifier::shift),
        entry(true, VirtualKey::ansi4, CarbonModifier::command | CarbonModifier::shift),
        entry(false, VirtualKey::ansi5, CarbonModifier::command | CarbonModifier::shift),
    };
}

SimulatedKeyboard::~SimulatedKeyboard() = default;

// Returns nullptr when creation is set to be refused, accessibility is not trusted, or the
// callback is empty.
std::shared_ptr<EventTap> SimulatedKeyboard::createSessionTap(uint64_t eventMask, EventTapCallback callback) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    if (tapCreationRefused_ || !desktop_.componentRef<SimulatedPermissions>().accessibilityTrustedLocked() ||
        !callback) {
        desktop_.log("keyboard", "tap refused");
        return nullptr;
    }
    // Static, so ids are unique across all keyboards in the process.
    static std::atomic<uint64_t> nextTap{1};
    auto tap = std::make_shared<Tap>(desktop_.weak_from_this(), *this, eventMask, std::move(callback), nextTap++);
    // Inserting at the front means the newest tap is asked first in deliverInTurn. Only weak
    // references are kept: when the caller drops its tap, the next delivery prunes it.
    taps_.insert(taps_.begin(), tap);
    desktop_.log("keyboard", "tap created tap=" + std::to_string(tap->id));
    return tap;
}

std::shared_ptr<EventSource> SimulatedKeyboard::createEventSource(EventSourceState state) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    if (sourceCreationFails_) return nullptr;
    return std::make_shared<Source>(state);
}

// The event carries no flags and no text, and its timestamp comes from the desktop clock.
std::optional<KeyboardEvent> SimulatedKeyboard::createKeyboardEvent(const EventSource&, uint16_t keyCode,
                                                                    bool keyDown) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    if (eventCreationFails_) return std::nullopt;
    KeyboardEvent event;
    event.type = keyDown ? EventType::keyDown : EventType::keyUp;
    event.keyCode = keyCode;
    event.timestamp = desktop_.now();
    return event;
}

// Goes through the taps and then to the front application.
void SimulatedKeyboard::post(const KeyboardEvent& event) { deliver(event, true, std::nullopt, "post"); }

// Bypasses the taps and goes to the given pid.
void SimulatedKeyboard::postToPid(pid_t pid, const KeyboardEvent& event) { deliver(event, false, pid, "postToPid"); }

// Returns false only when a tap swallowed the event.
bool SimulatedKeyboard::deliver(const KeyboardEvent& event, bool throughTaps, std::optional<pid_t> toPid,
                                const char* origin) {
    Delivery delivery{event, throughTaps, toPid, origin};
    {
        std::lock_guard<std::mutex> guard(streamMutex_);
        // A thread running this keyboard's scheduled tap callback cannot wait for the stream,
        // because the holder may be waiting on that very callback. The event joins the line as a
        // posted place and is delivered when the holder passes its turn, so true is returned
        // before any tap has seen it.
        if (streamBusy_ && streamHolder_ != std::this_thread::get_id() && keyboardInScheduledTapCallback == this) {
            streamLine_.push_back(std::make_shared<StreamPlace>(StreamPlace{delivery}));
            return true;
        }
    }
    return inStreamTurn([&] { return deliverInTurn(delivery); });
}

// Reentrant: when the current thread already holds the turn, work runs directly and the turn is
// not passed at the end. If work throws, the turn is still passed before the exception propagates.
bool SimulatedKeyboard::inStreamTurn(const std::function<bool()>& work) {
    if (!takeStreamTurn()) return work();
    bool result = false;
    try {
        result = work();
    } catch (...) {
        passStreamTurn();
        throw;
    }
    passStreamTurn();
    return result;
}

// Grants turns first in, first out. A waiter queues a place and wakes when the stream is free and
// its place is at the front. Returns false when the caller already holds the turn.
bool SimulatedKeyboard::takeStreamTurn() {
    std::unique_lock<std::mutex> lock(streamMutex_);
    if (streamBusy_ && streamHolder_ == std::this_thread::get_id()) return false;
    // Queuing even while the stream is free keeps a newcomer from jumping ahead of places already
    // in line.
    if (streamBusy_ || !streamLine_.empty()) {
        auto place = std::make_shared<StreamPlace>();
        streamLine_.push_back(place);
        streamTurn_.wait(lock, [&] { return !streamBusy_ && streamLine_.front() == place; });
        streamLine_.pop_front();
    }
    streamBusy_ = true;
    streamHolder_ = std::this_thread::get_id();
    return true;
}

void SimulatedKeyboard::passStreamTurn() {
    // Before releasing the stream, posted events at the front of the line are delivered in order.
    // The stream mutex is unlocked for each one, so their taps can run and post more.
    std::exception_ptr failure;  // a posted event's tap that threw; the rest still pass
    std::unique_lock<std::mutex> lock(streamMutex_);
    while (!streamLine_.empty() && streamLine_.front()->posted) {
        Delivery next = *streamLine_.front()->posted;
        streamLine_.pop_front();
        lock.unlock();
        try {
            deliverInTurn(next);
        } catch (...) {
            // Only the first failure is kept and rethrown after the stream is released. Later
            // events are still delivered.
            if (!failure) failure = std::current_exception();
        }
        lock.lock();
    }
    streamBusy_ = false;
    streamHolder_ = std::thread::id();
    // Wakes every waiter, and each one rechecks whether its place is now at the front.
    streamTurn_.notify_all();
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
}

std::optional<TapVerdict> SimulatedKeyboard::askTap(const std::shared_ptr<Tap>& tap,
                                                    const std::shared_ptr<TaskQueue>& queue, const KeyboardEvent& event,
                                                    const std::shared_ptr<Clock>& clock,
                                                    std::chrono::nanoseconds timeout, LateCallback late) {
    // An unscheduled tap answers synchronously, with no time bound, so it can never time out.
    if (!queue) return tap->callback(event.type, event);
    // Counted from before the tap can see the event, so whatever holds the callback up is in it.
    RunningTimeBound bound(*clock, timeout);
    auto answer = std::make_shared<Answer>(clock);
    const bool queued = queue->async([weak = std::weak_ptr<Tap>(tap), event, answer, late] {
        {
            std::lock_guard<std::mutex> guard(answer->mutex);
            // Under LateCallback::run, which disableTapsInTurn uses for notices, the callback
            // still runs after the deliverer has given up.
            if (answer->abandoned && late == LateCallback::skipped) return;
        }
        const TapVerdict verdict = Tap::callOnQueue(weak, event);
        {
            std::lock_guard<std::mutex> guard(answer->mutex);
            answer->verdict = verdict;
        }
        answer->given.signal();
    });
    // A queue that refuses the task lets the event pass.
    if (!queued) return TapVerdict::pass;
    bound.waitFor([&](uint64_t until) { return answer->given.waitUntil(until); });
    // The verdict is checked under the mutex after the wait. An answer stored just as the bound
    // expired still counts, and otherwise the task sees abandoned.
    std::lock_guard<std::mutex> guard(answer->mutex);
    if (answer->verdict) return *answer->verdict;
    answer->abandoned = true;
    return std::nullopt;
}

// Returns false when a tap swallowed the event, and true after applying it otherwise.
bool SimulatedKeyboard::deliverInTurn(const Delivery& delivery) {
    const KeyboardEvent& event = delivery.event;
    const auto& toPid = delivery.toPid;
    std::vector<std::shared_ptr<Tap>> taps;
    std::chrono::nanoseconds timeout;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        std::string where = toPid ? " pid=" + std::to_string(*toPid) : "";
        desktop_.log("keyboard", std::string(delivery.origin) + where + " " + describe(event));
        // No tap sees an event from postToPid, an event during secure input, or an event while
        // accessibility is untrusted. The event is still applied to the application.
        bool seen = delivery.throughTaps && !secureInput_ &&
                    desktop_.componentRef<SimulatedPermissions>().accessibilityTrustedLocked();
        for (auto it = taps_.begin(); it != taps_.end();) {
            auto tap = it->lock();
            if (!tap || !tap->valid) {
                it = taps_.erase(it);
                continue;
            }
            if (seen && tap->enabled && (tap->mask & eventMaskBit(event.type)) != 0) taps.push_back(tap);
            ++it;
        }
        timeout = tapTimeout_;
    }
    for (auto& tap : taps) {
        std::shared_ptr<TaskQueue> queue;
        {
            std::lock_guard<std::mutex> guard(desktop_.mutex());
            // Rechecked because an earlier tap's callback, or another thread, may have disabled or
            // invalidated this tap meanwhile.
            if (!tap->valid || !tap->enabled) continue;
            queue = tap->queue;
        }
        const std::optional<TapVerdict> answer =
            askTap(tap, queue, event, desktop_.clock(), timeout, LateCallback::skipped);
        // Nullopt only comes from the queued path, so queue is non-null here. A timed-out tap is
        // disabled, sent a tapDisabledByTimeout notice on its own queue, and the event passes on
        // to the next tap.
        if (!answer) {
            // The system gives up on a tap that holds an event too long.
            {
                std::lock_guard<std::mutex> guard(desktop_.mutex());
                tap->enabled = false;
                desktop_.log("keyboard", "tap disabled reason=timeout tap=" + std::to_string(tap->id));
            }
            KeyboardEvent notice;
            notice.type = EventType::tapDisabledByTimeout;
            notice.timestamp = desktop_.now();
            queue->async([weak = std::weak_ptr<Tap>(tap), notice] { Tap::callOnQueue(weak, notice); });
        }
        const TapVerdict verdict = answer.value_or(TapVerdict::pass);
        // A swallow skips the remaining taps and the application.
        if (verdict == TapVerdict::swallow) {
            desktop_.log("keyboard", "swallowed tap=" + std::to_string(tap->id) + " " + describe(event));
            return false;
        }
    }
    applyToApplication(event, toPid);
    return true;
}

// Only key downs have an effect. The target is toPid if given, otherwise the front application,
// and a pid that is not an application drops the event.
void SimulatedKeyboard::applyToApplication(const KeyboardEvent& event, std::optional<pid_t> toPid) {
    if (event.type != EventType::keyDown) return;
    std::unique_lock<std::mutex> lock(desktop_.mutex());
    auto& applications = desktop_.componentRef<SimulatedApplications>();
    auto& accessibility = desktop_.componentRef<SimulatedAccessibility>();
    std::optional<pid_t> pid = toPid ? toPid : applications.frontPidLocked();
    if (!pid || !applications.isApplicationLocked(*pid)) {
        desktop_.log("keyboard", "dropped " + describe(event));
        return;
    }
    // Text carried by the event is inserted as is, whatever its key code and flags.
    if (!event.unicode.empty()) {
        accessibility.insertIntoFocusedFieldLocked(*pid, event.unicode);
        return;
    }
    if (event.keyCode < 0 || event.keyCode > 127) return;
    auto keyCode = static_cast<uint16_t>(event.keyCode);
    if ((event.flags & EventFlag::command) != 0) {
        // Command does nothing except on the key whose unshifted text on the current layout is
        // "v", which pastes.
        if (typedTextLocked(keyCode, 0) != u"v") return;
        auto delay = pasteDelays_.find(*pid);
        // An entry holding nullopt ignores pastes. An entry with a duration pastes after that
        // delay, and a missing entry pastes at once.
        if (delay != pasteDelays_.end() && !delay->second) {
            desktop_.log("keyboard", "paste ignored pid=" + std::to_string(*pid));
            return;
        }
        auto wait = delay != pasteDelays_.end() ? *delay->second : std::chrono::nanoseconds{0};
        desktop_.log("keyboard", "paste pid=" + std::to_string(*pid));
        // Unlocked before pasting because pasteInto reads the pasteboard first and then takes the
        // desktop mutex itself.
        lock.unlock();
        if (wait <= std::chrono::nanoseconds{0}) {
            pasteInto(desktop_, *pid);
        } else {
            // The delayed paste holds the desktop weakly, so it does nothing if the desktop is
            // gone when it fires.
            std::weak_ptr<SimulatedDesktop> weak = desktop_.weak_from_this();
            pid_t target = *pid;
            desktop_.after(wait, [weak, target] {
                if (auto desktop = weak.lock()) pasteInto(*desktop, target);
            });
        }
        return;
    }
    if ((event.flags & EventFlag::control) != 0) return;
    if (keyCode == VirtualKey::tab) {
        accessibility.focusNextFieldLocked(*pid);
        return;
    }
    if (keyCode == VirtualKey::deleteKey) {
        accessibility.deleteBackwardInFocusedFieldLocked(*pid);
        return;
    }
    // Passes the event's full flags, so Shift and Caps Lock choose the shifted text.
    std::u16string text = typedTextLocked(keyCode, event.flags);
    if (!hasControl(text)) accessibility.insertIntoFocusedFieldLocked(*pid, text);
}

// Reads the pasteboard without the desktop mutex, then inserts under it. Nothing is inserted when
// the pasteboard holds no string.
void SimulatedKeyboard::pasteInto(SimulatedDesktop& desktop, pid_t pid) {
    auto text = desktop.componentRef<SimulatedPasteboard>().readStringAsApplication(pid);
    std::lock_guard<std::mutex> guard(desktop.mutex());
    if (text) desktop.componentRef<SimulatedAccessibility>().insertIntoFocusedFieldLocked(pid, simulated::utf16(*text));
}

// Takes the first of the keyboard, layout and ASCII sources that names a registered layout. For
// example, an unregistered keyboard source with the layout source set to US gives US.
std::optional<std::string> SimulatedKeyboard::currentLayoutNameLocked() const {
    for (const auto* source : {&currentKeyboardSource_, &currentLayoutSource_, &asciiSource_}) {
        if (*source && layouts_.count(**source) != 0) return **source;
    }
    return std::nullopt;
}

std::u16string SimulatedKeyboard::typedTextLocked(uint16_t keyCode, uint64_t flags) const {
    auto name = currentLayoutNameLocked();
    if (!name) return u"";
    return layouts_.at(*name).typedText(keyCode, flags);
}

// Caps Lock comes from the toggle, not from held_, so alphaShift stays set after the key is
// released until the next press. Holding Shift and Command gives shift|command.
uint64_t SimulatedKeyboard::modifierFlagsLocked() const {
    uint64_t flags = capsLock_ ? EventFlag::alphaShift : 0;
    for (uint16_t key : held_) {
        auto flag = modifierFlag(key);
        if (flag && *flag != EventFlag::alphaShift) flags |= *flag;
    }
    return flags;
}

// Hardware events carry the current modifier flags and no text.
KeyboardEvent SimulatedKeyboard::hardwareEventLocked(EventType type, uint16_t keyCode, bool autorepeat) const {
    KeyboardEvent event;
    event.type = type;
    event.keyCode = keyCode;
    event.flags = modifierFlagsLocked();
    event.autorepeat = autorepeat;
    event.timestamp = desktop_.now();
    return event;
}

bool SimulatedKeyboard::keyState(EventSourceState state, uint16_t keyCode) const {
    // The private state reports no held keys. The other states report held_, which also lists
    // modifiers.
    if (state == EventSourceState::privateState) return false;
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return held_.count(keyCode) != 0;
}

double SimulatedKeyboard::secondsSinceLastEventType(EventSourceState, EventType) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // Both arguments are ignored. The result counts from the last non-modifier press, repeat,
    // userTypes or setKeyboardIdle; for example, right after setKeyboardIdle(2s) it is 2.0.
    return static_cast<double>(static_cast<int64_t>(desktop_.now()) - lastKeyDownAt_) / 1e9;
}

bool SimulatedKeyboard::isSecureEventInputEnabled() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return secureInput_;
}

std::optional<SessionDictionary> SimulatedKeyboard::copyCurrentSessionDictionary() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // An override wins over the derived dictionary until useDerivedSessionDictionary drops it.
    if (sessionOverride_) return *sessionOverride_;
    SessionDictionary dictionary{
        {"kCGSSessionUserIDKey", int64_t{501}}, {"kCGSSessionOnConsoleKey", true}, {"kCGSSessionLoginDoneKey", true}};
    // The secure-input pid is added only when a holder pid is known, so
    // setSecureInputWithoutHolder leaves it out.
    if (secureInput_ && secureInputHolder_) dictionary[sessionSecureInputPIDKey] = int64_t{*secureInputHolder_};
    return dictionary;
}

SymbolicHotKeys SimulatedKeyboard::copySymbolicHotKeys() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return hotkeys_;
}

std::optional<KeyLayoutData> SimulatedKeyboard::layoutData(InputSource source) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    const std::optional<std::string>& name = source == InputSource::currentKeyboard         ? currentKeyboardSource_
                                             : source == InputSource::currentKeyboardLayout ? currentLayoutSource_
                                                                                            : asciiSource_;
    if (!name) return std::nullopt;
    if (name->empty()) return std::nullopt;
    // The data is the layout name's bytes, which translateKey turns back into the name to look up
    // the layout.
    return KeyLayoutData{std::vector<uint8_t>(name->begin(), name->end())};
}

uint32_t SimulatedKeyboard::keyboardType() const { return simulatedKeyboardType; }

KeyTranslation SimulatedKeyboard::translateKey(const KeyLayoutData& data, uint16_t keyCode, KeyAction action,
                                               uint32_t modifierKeyState, uint32_t, uint32_t options,
                                               uint32_t& deadKeyState, size_t maxLength) const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    auto found = layouts_.find(std::string(data.bytes.begin(), data.bytes.end()));
    // An unknown layout yields paramError and empty text, and deadKeyState is left as it was.
    if (found == layouts_.end()) return KeyTranslation{paramError, u""};
    return found->second.translate(keyCode, action, modifierKeyState, options, deadKeyState, maxLength);
}

// --- Scripting ---

bool SimulatedKeyboard::pressKey(uint16_t keyCode) {
    KeyboardEvent event;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        // Modifier presses send flagsChanged and do not reset the idle time. Caps Lock flips its
        // toggle on every press. The key is added to held_ before the event is built, so pressing
        // Shift sends flags that include shift.
        bool modifier = modifierFlag(keyCode).has_value();
        if (keyCode == VirtualKey::capsLock) capsLock_ = !capsLock_;
        held_.insert(keyCode);
        if (!modifier) lastKeyDownAt_ = static_cast<int64_t>(desktop_.now());
        event = hardwareEventLocked(modifier ? EventType::flagsChanged : EventType::keyDown, keyCode, false);
    }
    return deliver(event, true, std::nullopt, "hardware");
}

bool SimulatedKeyboard::releaseKey(uint16_t keyCode) {
    KeyboardEvent event;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        // Removed before the event is built, so the flags no longer include the released modifier.
        // Releasing a key that was not held still sends a key up.
        held_.erase(keyCode);
        bool modifier = modifierFlag(keyCode).has_value();
        event = hardwareEventLocked(modifier ? EventType::flagsChanged : EventType::keyUp, keyCode, false);
    }
    return deliver(event, true, std::nullopt, "hardware");
}

// Does not check held_. Each repeat is a key down with autorepeat set and resets the idle time.
bool SimulatedKeyboard::repeatKey(uint16_t keyCode) {
    KeyboardEvent event;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        lastKeyDownAt_ = static_cast<int64_t>(desktop_.now());
        event = hardwareEventLocked(EventType::keyDown, keyCode, true);
    }
    return deliver(event, true, std::nullopt, "hardware");
}

// The release is sent even if the press was swallowed. The result is true only when neither was
// swallowed.
bool SimulatedKeyboard::typeKey(uint16_t keyCode) {
    bool down = pressKey(keyCode);
    bool up = releaseKey(keyCode);
    return down && up;
}

// Keeps the caller's flags and text, and only fills in a zero timestamp.
bool SimulatedKeyboard::injectEvent(const KeyboardEvent& event) {
    KeyboardEvent stamped = event;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        if (stamped.timestamp == 0) stamped.timestamp = desktop_.now();
    }
    return deliver(stamped, true, std::nullopt, "hardware");
}

// Skips the stream and the taps entirely, inserting straight into the front application's focused
// field. Returns false when there is no front application.
bool SimulatedKeyboard::userTypes(const std::string& text) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    lastKeyDownAt_ = static_cast<int64_t>(desktop_.now());
    auto pid = desktop_.componentRef<SimulatedApplications>().frontPidLocked();
    if (!pid) return false;
    return desktop_.componentRef<SimulatedAccessibility>().insertIntoFocusedFieldLocked(*pid, simulated::utf16(text));
}

// Backdates the last key down, so secondsSinceLastEventType reports idle plus any later elapsed
// time.
void SimulatedKeyboard::setKeyboardIdle(std::chrono::nanoseconds idle) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    lastKeyDownAt_ = static_cast<int64_t>(desktop_.now()) - idle.count();
}

// Runs inside a stream turn, so the notices never interleave with a delivery.
void SimulatedKeyboard::disableTaps(TapDisableReason reason) {
    inStreamTurn([&] {
        disableTapsInTurn(reason);
        return true;
    });
}

// Disables every valid, enabled tap under the mutex, then sends each one the matching notice
// outside it. A notice that outlasts the timeout still runs late, and each tap's answer is
// ignored.
void SimulatedKeyboard::disableTapsInTurn(TapDisableReason reason) {
    std::vector<std::shared_ptr<Tap>> taps;
    std::chrono::nanoseconds timeout;
    const char* name = reason == TapDisableReason::timeout ? "timeout" : "userInput";
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        for (auto& weak : taps_) {
            auto tap = weak.lock();
            if (tap && tap->valid && tap->enabled) {
                tap->enabled = false;
                taps.push_back(tap);
                desktop_.log("keyboard",
                             std::string("tap disabled reason=") + name + " tap=" + std::to_string(tap->id));
            }
        }
        timeout = tapTimeout_;
    }
    KeyboardEvent notice;
    notice.type =
        reason == TapDisableReason::timeout ? EventType::tapDisabledByTimeout : EventType::tapDisabledByUserInput;
    notice.timestamp = desktop_.now();
    for (auto& tap : taps) {
        std::shared_ptr<TaskQueue> queue;
        {
            std::lock_guard<std::mutex> guard(desktop_.mutex());
            queue = tap->queue;
        }
        askTap(tap, queue, notice, desktop_.clock(), timeout, LateCallback::run);
    }
}

// Only affects later setEnabled(true) calls. Taps already enabled stay enabled.
void SimulatedKeyboard::setTapsRefuseEnable(bool refuse) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    tapsRefuseEnable_ = refuse;
}

void SimulatedKeyboard::setTapCreationRefused(bool refused) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    tapCreationRefused_ = refused;
}

// Read at the start of each delivery or disable round, so a change applies from the next one.
void SimulatedKeyboard::setTapTimeout(std::chrono::nanoseconds timeout) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    tapTimeout_ = timeout;
}

// Counts valid taps still held by their owners, enabled or not.
size_t SimulatedKeyboard::tapCount() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    size_t count = 0;
    for (auto& weak : taps_) {
        auto tap = weak.lock();
        if (tap && tap->valid) ++count;
    }
    return count;
}

size_t SimulatedKeyboard::enabledTapCount() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    size_t count = 0;
    for (auto& weak : taps_) {
        auto tap = weak.lock();
        if (tap && tap->valid && tap->enabled) ++count;
    }
    return count;
}

// Nullopt turns secure input off. While it is on, deliverInTurn shows no event to any tap.
void SimulatedKeyboard::setSecureInput(std::optional<pid_t> holder) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    secureInput_ = holder.has_value();
    secureInputHolder_ = holder;
    desktop_.log("keyboard", holder ? "secureInput on pid=" + std::to_string(*holder) : std::string("secureInput off"));
}

void SimulatedKeyboard::setSecureInputWithoutHolder() {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    secureInput_ = true;
    secureInputHolder_.reset();
    desktop_.log("keyboard", "secureInput on");
}

void SimulatedKeyboard::overrideSessionDictionary(std::optional<SessionDictionary> dictionary) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    sessionOverride_ = std::move(dictionary);
}

void SimulatedKeyboard::useDerivedSessionDictionary() {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    sessionOverride_.reset();
}

// Replaces the whole set, status included.
void SimulatedKeyboard::setSymbolicHotKeys(SymbolicHotKeys hotkeys) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    hotkeys_ = std::move(hotkeys);
}

// Nullopt or unregistered names are skipped when the typing layout is chosen. layoutData reports
// nullopt for a nullopt or empty name.
void SimulatedKeyboard::setInputSources(std::optional<std::string> currentKeyboard,
                                        std::optional<std::string> currentLayout,
                                        std::optional<std::string> asciiCapable) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    currentKeyboardSource_ = std::move(currentKeyboard);
    currentLayoutSource_ = std::move(currentLayout);
    asciiSource_ = std::move(asciiCapable);
}

// Replaces any layout of the same name, built-in ones included.
void SimulatedKeyboard::registerLayout(const std::string& name, Layout layout) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    layouts_[name] = std::move(layout);
}

// Nullopt makes pastes into pid ignored, and a zero or negative delay pastes at once.
void SimulatedKeyboard::setPasteReadDelay(pid_t pid, std::optional<std::chrono::nanoseconds> delay) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    pasteDelays_[pid] = delay;
}

// While set, createEventSource returns nullptr.
void SimulatedKeyboard::setEventSourceCreationFails(bool fails) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    sourceCreationFails_ = fails;
}

// While set, createKeyboardEvent returns nullopt.
void SimulatedKeyboard::setEventCreationFails(bool fails) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    eventCreationFails_ = fails;
}

}  // namespace norvel2
