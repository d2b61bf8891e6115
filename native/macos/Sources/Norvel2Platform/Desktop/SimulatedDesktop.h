#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "Norvel2Platform/Dispatch/Clock.h"

namespace norvel2 {

// The simulated desktop: one deterministic in-memory state behind every desktop interface
// (applications, accessibility, keyboard and event tap, pasteboard, permissions, and what
// later concepts add). Tests script it; the helper programs run on it on this OS.
//
// Adding a concept (audio, automation, the screen, ...):
//   1. Write the interface in Norvel2Platform/<Concept>/<Concept>.h: only the operations
//      the system uses, with the thread rules stated in the header.
//   2. Write `class Simulated<Concept> final : public <Concept>, public SimulatedDesktop::Component`
//      beside it, with a constructor `explicit Simulated<Concept>(SimulatedDesktop& desktop)`
//      that only stores the reference (it may run while another component holds the lock).
//      Its state is its own members, guarded by `desktop.mutex()` (the one lock of the whole
//      desktop, so a read across concepts is consistent). Give it its scripting operations.
//   3. Reach it with `desktop->component<Simulated<Concept>>()`: made on first use, one per
//      desktop, and the pointer keeps the whole desktop alive. Nothing in this file changes.
// Rules every component keeps:
//   - Public operations take `mutex()`; helpers named `...Locked` expect it held, so one
//     concept can read another's state (`desktop.component<SimulatedApplications>().frontPidLocked()`).
//   - Never call out of the desktop (a client callback, a data provider, a tap, an observer)
//     with `mutex()` held; collect what to call under the lock, call after it.
//   - Time comes from `clock()`; a simulated delay goes through `elapse()`, which waits on that
//     clock as any wait does, and must also be called without `mutex()` held.
//   - Record what a test may want to assert on with `log(area, text)`.
class SimulatedDesktop : public std::enable_shared_from_this<SimulatedDesktop> {
public:
    // Base of every concept's simulation; owned by the desktop and destroyed with it.
    class Component {
    public:
        virtual ~Component() = default;
    };

    // A desktop on a new manual clock, or on the given clock (a helper program passes the
    // system clock).
    static std::shared_ptr<SimulatedDesktop> make(std::shared_ptr<Clock> clock = std::make_shared<ManualClock>());

    ~SimulatedDesktop();
    SimulatedDesktop(const SimulatedDesktop&) = delete;
    SimulatedDesktop& operator=(const SimulatedDesktop&) = delete;

    // The component of type C, made on first use. The pointer shares ownership of the desktop.
    template <class C>
    std::shared_ptr<C> component() {
        return std::shared_ptr<C>(shared_from_this(), &componentRef<C>());
    }
    // The same without ownership, for components that keep a reference to each other.
    template <class C>
    C& componentRef() {
        std::lock_guard<std::recursive_mutex> guard(componentsMutex_);
        auto& slot = components_[std::type_index(typeid(C))];
        if (!slot) slot = std::make_unique<C>(*this);
        return static_cast<C&>(*slot);
    }

    // The one lock over the whole simulated state.
    std::mutex& mutex() const { return mutex_; }

    const std::shared_ptr<Clock>& clock() const { return clock_; }
    uint64_t now() const { return clock_->uptimeNanoseconds(); }

    // A simulated call that takes `delay`: the calling thread waits until that much time has
    // passed on the desktop's clock, counted as every wait is, in time the process runs (a
    // RunningTimeBound), so a process stopped during the call is not answered early. The same
    // wait on every clock: on a manual one it returns once the clock has been moved on far
    // enough. Never with `mutex()` held.
    void elapse(std::chrono::nanoseconds delay);

    // Runs `callback` each time a call in elapse() is about to wait, with how far ahead of the
    // clock its wait ends (one slice of its bound at most), on the waiting thread without a
    // lock held. It stays registered while the returned token lives. A test on a manual clock
    // moves the clock on from here to let latencies pass by themselves (LatenciesPassAtOnce).
    std::shared_ptr<void> observeElapse(std::function<void(std::chrono::nanoseconds ahead)> callback);

    // Runs `action` once `delay` has passed on the desktop's clock, without any lock held; at
    // once on the calling thread for no delay. A clock that tells how long to sleep for it
    // (`Clock::realDelayUntil`) gets a thread of the desktop's own that sleeps that long; a
    // clock moved by hand runs it on the thread whose advance passes the due time. Actions due
    // at the same time run in the order they were asked for. For what the simulated world does
    // later (an application that reads the pasteboard some time after Command-V). Like a
    // timer it is due at a time on the clock, so a stop does not hold it back. Dropped when
    // the desktop goes first; an action that needs the desktop holds it weakly.
    void after(std::chrono::nanoseconds delay, std::function<void()> action);

    // Seconds since the epoch at which the desktop's clock read 0; process start times are
    // counted from it so that they are plausible wall-clock microseconds.
    static constexpr int64_t epochSecondsAtBoot = 1'790'000'000;

    // The event log. `log` may be called with or without `mutex()` held. It keeps the newest
    // `logLimit` entries (65,536 unless set), so a helper that runs for hours stays bounded.
    void log(const std::string& area, const std::string& text);
    // The texts logged by one concept (all concepts when empty), in order.
    std::vector<std::string> logOf(const std::string& area = "") const;
    void clearLog();
    void setLogLimit(size_t limit);

private:
    struct LogEntry {
        std::string area;  // the concept: "applications", "accessibility", "keyboard", "pasteboard", "permissions", ...
        std::string text;  // "<what> key=value ...", stable for assertions
    };
    using ElapseObserver = std::function<void(std::chrono::nanoseconds)>;

    explicit SimulatedDesktop(std::shared_ptr<Clock> clock);
    void runDue();
    struct LaterThread;

    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    mutable std::mutex logMutex_;
    std::deque<LogEntry> log_;
    size_t logLimit_ = 65'536;
    std::mutex laterMutex_;
    std::multimap<uint64_t, std::function<void()>> later_;  // by due time, then order asked; run on advances
    std::shared_ptr<void> advanceToken_;
    std::shared_ptr<LaterThread> laterThread_;  // for a clock that tells how long to sleep, made on first use
    std::mutex elapseObserversMutex_;
    std::vector<std::weak_ptr<ElapseObserver>> elapseObservers_;
    std::recursive_mutex componentsMutex_;  // a component may reach another while it is made
    std::map<std::type_index, std::unique_ptr<Component>> components_;
};

}  // namespace norvel2
