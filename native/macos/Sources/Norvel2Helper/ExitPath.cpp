#include "Norvel2Helper/ExitPath.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Dispatch/RunningTimeBound.h"
#include "Norvel2Platform/Dispatch/Semaphore.h"
#include "Norvel2Platform/Dispatch/TaskQueue.h"
#include "Norvel2Platform/Process/SignalPipe.h"

namespace norvel2 {

namespace {

[[noreturn]] void endProcess(const ExitPath::Ending& ending) {
    if (ending.signal != 0) {
        // The parent sees death by the signal it sent, as if no handler had been installed.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(ending.signal, &action, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, ending.signal);
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(ending.signal);
        ::_exit(ending.waitStatus());
    }
    ::_exit(ending.status);
}

}  // namespace

ExitPath::ExitPath() : ExitPath(Options{}) {}

ExitPath::ExitPath(Options options)
    : mainLoop_(options.mainLoop ? *options.mainLoop : RunLoop::main()),
      mainThread_(std::this_thread::get_id()),
      bound_(options.bound),
      end_(std::move(options.end)),
      diagnostic_(options.diagnostic ? std::move(options.diagnostic)
                                     : [](std::string_view line) { writeDiagnosticLine(line); }),
      gaveBack_(std::make_shared<Semaphore>(0, mainLoop_.clock())) {}

void ExitPath::setGiveBack(std::function<void()> giveBack) {
    std::lock_guard lock(mutex_);
    giveBack_ = std::move(giveBack);
}

void ExitPath::setSeal(std::function<void()> seal) {
    std::lock_guard lock(mutex_);
    seal_ = std::move(seal);
}

void ExitPath::markGivenBack() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (state_ != GiveBack::waiting) return;
        state_ = GiveBack::done;
    }
    gaveBack_->signal();
}

ExitPath::EndHold::EndHold(ExitPath& path) : path_(path) {
    std::unique_lock lock(path_.mutex_);
    // An end that has begun already may be past its last steps: what the holder would make
    // must not come into being, so it waits for the end instead.
    if (path_.claimed_) path_.ended_.wait(lock, [&] { return path_.hasEnded_; });
    ++path_.holds_;
}

ExitPath::EndHold::~EndHold() {
    {
        std::lock_guard lock(path_.mutex_);
        --path_.holds_;
    }
    path_.holdsReleased_.notify_all();
}

void ExitPath::setOutput(FrameWriter* output) {
    std::lock_guard lock(mutex_);
    output_ = output;
}

void ExitPath::addLastStep(std::function<void()> step) {
    std::lock_guard lock(mutex_);
    lastSteps_.push_back(std::move(step));
}

bool ExitPath::exiting() const noexcept {
    std::lock_guard lock(mutex_);
    return claimed_;
}

bool ExitPath::onMain() const { return mainLoop_.isCurrent() || std::this_thread::get_id() == mainThread_; }

void ExitPath::exit(int status, std::optional<std::string> line) noexcept {
    begin(Ending{.status = status, .signal = 0, .line = std::move(line)});
}

void ExitPath::exitBySignal(int signal) noexcept {
    begin(Ending{.status = 128 + signal, .signal = signal, .line = {}});
}

void ExitPath::begin(Ending ending) noexcept {
    bool first = false;
    FrameWriter* output = nullptr;
    std::function<void()> seal;
    {
        std::lock_guard lock(mutex_);
        if (!claimed_) {
            claimed_ = true;
            first = true;
            output = output_;
            seal = seal_;
            if (!giveBack_) state_ = GiveBack::done;
        }
    }
    if (!first) return later();
    // Before anything else: a paste already queued for the main thread must not take over the
    // items that the give-back is about to write back.
    if (seal) {
        try {
            seal();
        } catch (...) {
            reportCaughtError("exit", std::current_exception());
        }
    }
    if (output) output->close();

    bool timedOut = false;
    if (onMain()) {
        giveBackOnMain();
    } else {
        // Counted in running time: a process stopped and continued meanwhile has not given the
        // main thread its chance.
        RunningTimeBound bound(*mainLoop_.clock(), bound_);
        // The main thread stays with the exit once it has given back, so nothing it was in
        // the middle of writes to the pasteboard again before the end.
        mainLoop_.async([self = shared_from_this()] {
            self->giveBackOnMain();
            self->parkUntilEnded();
        });
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (state_ == GiveBack::done) break;
            }
            if (bound.spent()) break;
            gaveBack_->waitUntil(bound.nextLook());
        }
        std::lock_guard lock(mutex_);
        if (state_ == GiveBack::waiting) state_ = GiveBack::abandoned;
        timedOut = state_ != GiveBack::done;
    }
    finish(std::move(ending), timedOut);
}

void ExitPath::later() noexcept {
    if (onMain()) {
        {
            std::lock_guard lock(mutex_);
            // Inside the give-back's own run-loop slices: the message that failed is dropped.
            if (state_ == GiveBack::running) return;
        }
        giveBackOnMain();
    }
    parkUntilEnded();
}

void ExitPath::giveBackOnMain() noexcept {
    std::function<void()> giveBack;
    {
        std::lock_guard lock(mutex_);
        if (state_ != GiveBack::waiting) return;
        state_ = GiveBack::running;
        giveBack = giveBack_;
    }
    try {
        giveBack();
    } catch (...) {
        reportCaughtError("exit", std::current_exception());
    }
    {
        std::lock_guard lock(mutex_);
        state_ = GiveBack::done;
    }
    gaveBack_->signal();
}

void ExitPath::finish(Ending ending, bool timedOut) noexcept {
    FrameWriter* output = nullptr;
    std::vector<std::function<void()>> steps;
    {
        std::unique_lock lock(mutex_);
        RunningTimeBound bound(*systemClock(), bound_);
        while (holds_ != 0 && !bound.spent()) holdsReleased_.wait_for(lock, bound.untilNextLook());
        output = output_;
        steps = lastSteps_;
    }
    for (const auto& step : steps) {
        try {
            step();
        } catch (...) {
            reportCaughtError("exit", std::current_exception());
        }
    }
    // Queued before the output's patience starts, so they go out with what is queued already.
    if (timedOut) diagnostic_("CLIPBOARD_GIVE_BACK_TIMEOUT");
    if (ending.line) diagnostic_(*ending.line);
    auto end = [&] {
        if (end_) {
            end_(ending);
        } else {
            endProcess(ending);
        }
    };
    if (output) {
        output->endHoldingOutput(FrameWriter::endPatience, end);
    } else {
        drainDiagnosticLines(FrameWriter::endPatience);
        end();
    }
    {
        std::lock_guard lock(mutex_);
        hasEnded_ = true;
    }
    ended_.notify_all();
}

void ExitPath::parkUntilEnded() noexcept {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return hasEnded_; });
}

void ExitPath::watchTerminationSignals(std::shared_ptr<ExitPath> path, const std::vector<int>& taken) {
    // Both live for the rest of the process; the watcher stays reachable from here, so an early
    // return from main (a refused command line or test set-up) is no leak.
    static std::atomic<SignalPipe*> watcher{nullptr};
    auto* loop = new RunLoop();
    std::vector<int> signals = processEndingSignals();
    std::erase_if(signals, [&](int signal) { return std::find(taken.begin(), taken.end(), signal) != taken.end(); });
    watcher = new SignalPipe(*loop, signals, [path = std::move(path)](int signal) { path->exitBySignal(signal); });
    std::thread([loop] {
        setCurrentThreadName("Norvel2.signals");
        loop->run();
    }).detach();
}

}  // namespace norvel2
