#include "Norvel2System/Keys/HotkeyTap.h"

#include <thread>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Dispatch/OneShotTimer.h"
#include "Norvel2Platform/Dispatch/RepeatingTimer.h"
#include "Norvel2Platform/Dispatch/RunLoop.h"
#include "Norvel2Platform/Dispatch/RunningTimeBound.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"

namespace norvel2 {

namespace {

using namespace std::chrono_literals;

constexpr auto kTickInterval = 1s;
constexpr uint64_t kAttemptSpacingNS = 4'999'999'999;  // attempts more than this apart
constexpr uint64_t kDisableWindowNS = 5'000'000'000;
constexpr int kStormDisables = 20;
constexpr auto kHoldWatchInterval = 100ms;
constexpr auto kRecreateAfterWake = 1500ms;
constexpr auto kCloseWait = 2s;

}  // namespace

// The event-tap thread: a run loop of its own with a one-second tick. Shared with the thread
// function, so it outlives a tap object whose thread hangs.
struct HotkeyTap::TapThread {
    TapThread(std::shared_ptr<RunLoop> loop, const std::shared_ptr<Clock>& clock)
        : loop(std::move(loop)), ready(0, clock), ended(0, clock) {}

    std::shared_ptr<RunLoop> loop;
    Semaphore ready;  // the loop is set up and the first tick ran
    Semaphore ended;  // the loop has finished
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};  // the thread function is about to return
    std::function<void()> tick;         // set before the thread starts
    std::thread thread;

    static void main(const std::shared_ptr<TapThread>& self) {
        setCurrentThreadName("Norvel2.EventTap");
        {
            RepeatingTimer timer(*self->loop, kTickInterval, [self = std::weak_ptr<TapThread>(self)] {
                if (auto thread = self.lock(); thread && thread->tick) thread->tick();
            });
            timer.start();
            if (self->tick) self->tick();
            self->ready.signal();
            while (!self->cancelled.load()) self->loop->run();
        }
        self->tick = nullptr;  // drops nothing strong: the tick holds the tap weakly
        self->ended.signal();
        self->finished.store(true);
    }
};

std::shared_ptr<HotkeyTap> HotkeyTap::make(Dependencies dependencies) {
    if (!dependencies.keyboard || !dependencies.applications || !dependencies.permissions || !dependencies.permission ||
        !dependencies.createTap || dependencies.sink.expired() || !dependencies.failure) {
        throw std::invalid_argument("hotkey tap: a required dependency is missing");
    }
    if (!dependencies.clock) dependencies.clock = systemClock();
    if (!dependencies.tapLoop) dependencies.tapLoop = std::make_shared<RunLoop>(dependencies.clock);
    if (!dependencies.secureInput) {
        dependencies.secureInput = [keyboard = dependencies.keyboard] { return keyboard->isSecureEventInputEnabled(); };
    }
    if (!dependencies.tapIsEnabled) dependencies.tapIsEnabled = [](const EventTap& tap) { return tap.isEnabled(); };
    if (!dependencies.diagnosticLine) dependencies.diagnosticLine = writeDiagnosticLine;
    n2_queue* events = dependencies.makeQueue ? dependencies.makeQueue() : n2_queue_create();
    if (events == nullptr) throw HotkeyTapError();
    return std::shared_ptr<HotkeyTap>(new HotkeyTap(std::move(dependencies), events));
}

HotkeyTap::HotkeyTap(Dependencies dependencies, n2_queue* events)
    : deps_(std::move(dependencies)),
      events_(events),
      thread_(std::make_shared<TapThread>(deps_.tapLoop, deps_.clock)),
      writerEnded_(0, deps_.clock),
      diagnostics_(std::make_unique<SerialQueue>("Norvel2.tap-diagnostics", deps_.clock)) {}

HotkeyTap::~HotkeyTap() {
    holdWatchTimer_.reset();
    wakeTimer_.reset();
    wakeObserver_.reset();
    if (thread_->thread.joinable()) {
        // A hung tap thread keeps its own state; it can no longer reach this object.
        if (thread_->finished.load() && thread_->thread.get_id() != std::this_thread::get_id()) {
            thread_->thread.join();
        } else {
            thread_->thread.detach();
        }
    }
    writer_.reset();
    diagnostics_.reset();  // runs the lines still queued
    n2_queue_destroy(events_);
}

HotkeyTap::CreateTap HotkeyTap::sessionTap(std::shared_ptr<Keyboard> keyboard) {
    return [keyboard = std::move(keyboard)](uint64_t mask, EventTapCallback callback) {
        return keyboard->createSessionTap(mask, std::move(callback));
    };
}

uint8_t HotkeyTap::modifierBits(uint64_t flags) {
    uint8_t bits = 0;
    if (flags & EventFlag::shift) bits |= 1;
    if (flags & EventFlag::control) bits |= 2;
    if (flags & EventFlag::alternate) bits |= 4;
    if (flags & EventFlag::command) bits |= 8;
    if (flags & EventFlag::secondaryFn) bits |= 16;
    if (flags & EventFlag::alphaShift) bits |= 32;
    return bits;
}

std::optional<std::string> HotkeyTap::disabledDiagnostic(EventType type) {
    if (type == EventType::tapDisabledByTimeout) return "HOTKEY_TAP_DISABLED:timeout";
    if (type == EventType::tapDisabledByUserInput) return "HOTKEY_TAP_DISABLED:userInput";
    return std::nullopt;
}

void HotkeyTap::start() {
    if (started_) return;
    started_ = true;
    std::weak_ptr<HotkeyTap> weak = weak_from_this();
    thread_->tick = [weak] {
        if (auto self = weak.lock()) self->health();
    };

    // Both threads are made before either runs, so a process short of threads gets a tap that
    // never started (and closes at once) instead of one half running.
    writer_ = std::make_unique<SerialQueue>("Norvel2.key-writer", deps_.clock);
    try {
        writer_->startThread();
        thread_->thread = std::thread(TapThread::main, thread_);
    } catch (...) {
        writer_.reset();
        started_ = false;
        throw;
    }
    // The writer holds the tap until its loop returns, so the tap never dies under it.
    writer_->async([self = shared_from_this()] {
        self->writeEvents();
        self->writerEnded_.signal();
    });
    thread_->ready.wait();

    // The observer only posts to the tap thread; it never keeps the tap alive.
    wakeObserver_ = deps_.applications->observeWake([loop = std::weak_ptr<RunLoop>(thread_->loop), weak] {
        if (auto runLoop = loop.lock()) {
            runLoop->async([weak] {
                if (auto self = weak.lock()) self->recreateAfterWake();
            });
        }
    });
}

bool HotkeyTap::close() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (cache_.closing) return true;
        cache_.closing = true;
    }
    wakeObserver_.reset();
    if (!started_) return true;

    thread_->cancelled.store(true);
    std::weak_ptr<HotkeyTap> weak = weak_from_this();
    // The loop holds its queued work, so the work holds the loop only weakly: a closing item
    // the loop never got to must not keep the loop alive through itself.
    std::weak_ptr<RunLoop> weakLoop = thread_->loop;
    thread_->loop->async([weak, weakLoop] {
        if (auto self = weak.lock()) self->removeTap();
        if (auto loop = weakLoop.lock()) loop->stop();
    });
    const bool threadEnded = RunningTimeBound(*deps_.clock, kCloseWait).waitFor([&](uint64_t until) {
        return thread_->ended.waitUntil(until);
    });
    const bool writerEnded = RunningTimeBound(*deps_.clock, kCloseWait).waitFor([&](uint64_t until) {
        return writerEnded_.waitUntil(until);
    });
    if (threadEnded && thread_->thread.joinable() && thread_->thread.get_id() != std::this_thread::get_id()) {
        thread_->thread.join();
    }
    return threadEnded && writerEnded;
}

bool HotkeyTap::enabled() const {
    std::shared_ptr<EventTap> tap;
    {
        std::lock_guard<std::mutex> guard(lock_);
        tap = cache_.tap;
    }
    return tap && deps_.tapIsEnabled(*tap);
}

void HotkeyTap::update(const std::vector<HotkeyShortcut>& shortcuts, contract::Mode mode) {
    std::lock_guard<std::mutex> guard(lock_);
    cache_.policy.shortcuts = shortcuts;
    cache_.policy.mode = mode;
}

void HotkeyTap::update(bool active, bool ownWindow, bool suspended) {
    std::lock_guard<std::mutex> guard(lock_);
    cache_.policy.dictationActive = active;
    cache_.policy.ownWindowFocused = ownWindow;
    cache_.policy.suspended = suspended;
}

void HotkeyTap::applyClock(uint64_t main, uint64_t peer) {
    std::lock_guard<std::mutex> guard(lock_);
    cache_.anchor = ClockAnchor{main, peer};
}

void HotkeyTap::applyClock(const ClockAnchor& anchor) { applyClock(anchor.main, anchor.peer); }

void HotkeyTap::setRecordReleased(RecordReleased callback) {
    std::lock_guard<std::mutex> guard(lock_);
    recordReleased_ = std::move(callback);
}

EventTapCallback HotkeyTap::tapCallback() {
    return [weak = weak_from_this()](EventType type, const KeyboardEvent& event) {
        auto self = weak.lock();
        return self ? self->handle(type, event) : TapVerdict::pass;
    };
}

TapVerdict HotkeyTap::handle(EventType type, const KeyboardEvent& event) {
    if (auto line = disabledDiagnostic(type)) {
        reenable(*line);
        return TapVerdict::pass;
    }
    if (event.keyCode < 0 || event.keyCode > N2_KEY_CODE_MAX) return TapVerdict::pass;
    uint8_t kind = 0;
    switch (type) {
        case EventType::keyDown:
            kind = N2_KIND_KEY_DOWN;
            break;
        case EventType::keyUp:
            kind = N2_KIND_KEY_UP;
            break;
        case EventType::flagsChanged:
            kind = N2_KIND_FLAGS_CHANGED;
            break;
        default:
            return TapVerdict::pass;
    }
    const auto keyCode = static_cast<uint16_t>(event.keyCode);
    const uint8_t modifiers = modifierBits(event.flags);
    // Whether the key is held after the event; for a modifier key only the keyboard knows.
    const bool held = kind == N2_KIND_KEY_DOWN ? true
                      : kind == N2_KIND_KEY_UP ? false
                                               : deps_.keyboard->keyState(EventSourceState::combinedSession, keyCode);

    std::unique_lock<std::mutex> lock(lock_);
    if (cache_.closing || !cache_.anchor) return TapVerdict::pass;
    const auto time = cache_.anchor->mainTime(event.timestamp);
    if (!time) return TapVerdict::pass;

    HotkeyPolicy& policy = cache_.policy;
    const bool downBefore = policy.hotkeyDown();
    const uint64_t pressedAt = policy.hotkeyTimestamp();
    const uint64_t holdsBefore = policy.holdsStarted();
    const bool swallowed = policy.handle(kind, keyCode, modifiers, event.autorepeat, *time);

    ++cache_.sequence;
    const N2KeyEvent entry{cache_.sequence, *time, keyCode, kind, modifiers, event.autorepeat, swallowed};
    n2_queue_push(events_, &entry, held, policy.hotkeyDown(), policy.hotkeyTimestamp(), policy.cancelCount());

    // One modifier change can end a hold and start another: the release is still reported.
    const bool restarted = downBefore && policy.holdsStarted() != holdsBefore;
    const bool ended = downBefore && (!policy.hotkeyDown() || restarted);
    const bool started = policy.hotkeyDown() && (!downBefore || restarted);
    uint64_t generation = 0;
    if (started) generation = ++cache_.holdWatch;
    RecordReleased released = ended ? recordReleased_ : RecordReleased{};
    lock.unlock();

    if (released) released(pressedAt, *time);
    if (started) startHoldWatch(generation);
    return swallowed ? TapVerdict::swallow : TapVerdict::pass;
}

void HotkeyTap::health() {
    {
        std::unique_lock<std::mutex> lock(lock_);
        if (cache_.closing) return;
        if (cache_.storm) {
            lock.unlock();
            deps_.failure("tap_storm");
            return;
        }
    }
    const bool permitted = deps_.permission();
    const uint64_t now = deps_.clock->uptimeNanoseconds();
    const bool attemptAllowed = lastAttempt_ == 0 || (now > lastAttempt_ && now - lastAttempt_ > kAttemptSpacingNS);

    std::shared_ptr<EventTap> tap;
    {
        std::lock_guard<std::mutex> guard(lock_);
        tap = cache_.tap;
    }
    if (tap) {
        const bool tapEnabled = deps_.tapIsEnabled(*tap);
        if (!permitted) {
            removeTap();
            return;
        }
        if (tapEnabled || !attemptAllowed) return;
        removeTap();  // dead: made again below
    } else if (!permitted || !attemptAllowed) {
        return;
    }

    lastAttempt_ = now;
    auto created = deps_.createTap(eventMask, tapCallback());
    if (!created) return;  // the next allowed attempt is five seconds on
    {
        std::lock_guard<std::mutex> guard(lock_);
        cache_.tap = created;
    }
    created->schedule(thread_->loop);
    scheduled_ = true;
    created->setEnabled(true);
}

void HotkeyTap::removeTap() {
    std::shared_ptr<EventTap> tap;
    {
        std::lock_guard<std::mutex> guard(lock_);
        tap = std::move(cache_.tap);
        cache_.tap.reset();
    }
    if (!tap) return;
    if (scheduled_) tap->unschedule();
    scheduled_ = false;
    tap->invalidate();
}

void HotkeyTap::reenable(const std::string& line) {
    diagnose(line);
    std::shared_ptr<EventTap> tap;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const uint64_t now = deps_.clock->uptimeNanoseconds();
        // The window opens at the first disable of a series, not at boot.
        if (cache_.disabledCount == 0 || now < cache_.disabledAt || now - cache_.disabledAt > kDisableWindowNS) {
            cache_.disabledAt = now;
            cache_.disabledCount = 0;
        }
        ++cache_.disabledCount;
        cache_.storm = cache_.storm || cache_.disabledCount >= kStormDisables;
        if (cache_.storm) return;  // stays disabled; the next tick reports the failure
        tap = cache_.tap;
    }
    if (!tap) return;
    tap->setEnabled(true);
    if (!deps_.tapIsEnabled(*tap)) diagnose("HOTKEY_TAP_REENABLE_FAILED");
}

void HotkeyTap::startHoldWatch(uint64_t generation) {
    // Replacing the timer stops the previous hold's watch.
    holdWatchTimer_ =
        std::make_unique<RepeatingTimer>(*thread_->loop, kHoldWatchInterval, [weak = weak_from_this(), generation] {
            if (auto self = weak.lock()) self->watchHold(generation);
        });
    holdWatchTimer_->start();
}

void HotkeyTap::watchHold(uint64_t generation) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (cache_.holdWatch != generation) return;  // a newer hold's timer replaced this one
        if (cache_.closing || !cache_.policy.hotkeyDown()) {
            if (holdWatchTimer_) holdWatchTimer_->cancel();
            return;
        }
    }
    endHoldUnderSecureInput();
}

void HotkeyTap::endHoldUnderSecureInput() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!cache_.policy.hotkeyDown()) return;
    }
    if (!deps_.secureInput()) return;
    const uint64_t now = deps_.clock->uptimeNanoseconds();
    // The synthetic release of a modifiers shortcut carries key code 0: it must not mark that
    // key released while it is really held.
    const bool keyZeroHeld = deps_.keyboard->keyState(EventSourceState::combinedSession, 0);

    RecordReleased released;
    uint64_t pressedAt = 0;
    uint64_t at = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (cache_.closing || !cache_.anchor) return;
        const auto time = cache_.anchor->mainTime(now);
        if (!time || !cache_.policy.heldRecord()) return;
        HotkeyPolicy& policy = cache_.policy;
        pressedAt = policy.hotkeyTimestamp();
        at = *time;
        const auto held = policy.endHoldForSecureInput(at);
        const bool keyShortcut =
            held->trigger == contract::Trigger::key && held->keyCode && *held->keyCode >= 0 && *held->keyCode <= 255;
        ++cache_.sequence;
        N2KeyEvent release{};
        release.seq = cache_.sequence;
        release.timestamp = at;
        release.key_code = keyShortcut ? static_cast<uint16_t>(*held->keyCode) : 0;
        release.kind = keyShortcut ? N2_KIND_KEY_UP : N2_KIND_FLAGS_CHANGED;
        n2_queue_push(events_, &release, keyShortcut ? false : keyZeroHeld, false, at, policy.cancelCount());
        released = recordReleased_;
    }
    diagnose("HOTKEY_RELEASED_BY_SECURE_INPUT");
    if (released) released(pressedAt, at);
}

void HotkeyTap::recreateAfterWake() {
    removeTap();
    lastAttempt_ = deps_.clock->uptimeNanoseconds();  // keeps the ticks from making it at once
    wakeTimer_ = std::make_unique<OneShotTimer>(*thread_->loop, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->lastAttempt_ = 0;
            self->health();
        }
    });
    wakeTimer_->start(kRecreateAfterWake);
}

void HotkeyTap::diagnose(std::string line) {
    diagnostics_->async([write = deps_.diagnosticLine, line = std::move(line)] { write(line); });
}

}  // namespace norvel2
