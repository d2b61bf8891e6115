#include "Norvel2Host/ExitPath.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "Norvel2Host/FrameWriter.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Dispatch/RunningTimeBound.h"
#include "Norvel2Platform/Dispatch/TaskQueue.h"
#include "Norvel2Platform/Process/SignalPipe.h"

namespace norvel2 {

namespace {

void makePipe(int& readEnd, int& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "end pipe");
    readEnd = fds[0];
    writeEnd = fds[1];
    // A writer never waits: a full pipe already holds a wake-up.
    ::fcntl(writeEnd, F_SETFL, ::fcntl(writeEnd, F_GETFL) | O_NONBLOCK);
}

void writeByte(int fd, unsigned char byte) noexcept {
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {}
}

void closeIfOpen(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

void endProcess(const ExitPath::Ending& ending) noexcept {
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

std::shared_ptr<ExitPath> ExitPath::make(Options options) {
    auto path = std::shared_ptr<ExitPath>(new ExitPath(std::move(options)));
    makePipe(path->wakeRead_, path->wakeWrite_);
    if (path->mainLoop_) {
        makePipe(path->mainRead_, path->mainWrite_);
        std::weak_ptr<ExitPath> weak = path;
        path->giveBackItem_ = [weak] {
            if (auto self = weak.lock()) self->giveBackOnMain();
        };
        const int mainRead = path->mainRead_;
        path->mainWatch_ = path->mainLoop_->watch(mainRead, POLLIN, [weak, mainRead](short) {
            unsigned char bytes[16];
            while (::read(mainRead, bytes, sizeof bytes) < 0 && errno == EINTR) {}
            if (auto self = weak.lock()) self->giveBackOnMain();
        });
    }
    // A signal that comes before the thread runs waits in the pipe for it.
    if (!path->signals_.empty()) forwardSignals(path->wakeWrite_, path->signals_);
    // The loop does not keep the path: it stops when the path goes (tests).
    ExitPath* raw = path.get();
    path->loop_ = std::make_shared<RunLoop>(path->clock_);
    path->loop_->watch(path->wakeRead_, POLLIN, [raw](short) { raw->woken(); });
    path->thread_ = std::thread([loop = path->loop_] {
        setCurrentThreadName("Norvel2.end");
        loop->run();
    });
    return path;
}

ExitPath::ExitPath(Options options)
    : mainLoop_(options.mainLoop),
      clock_(options.clock ? std::move(options.clock) : systemClock()),
      bound_(options.bound),
      giveBackLimit_(options.giveBackLimit),
      end_(options.end ? std::move(options.end) : [](const Ending& ending) { endProcess(ending); }),
      diagnostic_(options.diagnostic ? std::move(options.diagnostic)
                                     : [](std::string_view line) { writeDiagnosticLine(line); }),
      signals_(std::move(options.signals)),
      changes_(0, clock_) {}

ExitPath::~ExitPath() {
    if (!signals_.empty()) stopForwardingSignals(signals_);
    if (mainLoop_ && mainWatch_ != 0) mainLoop_->unwatch(mainWatch_);
    if (thread_.joinable()) {
        loop_->stop();
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    closeIfOpen(wakeRead_);
    closeIfOpen(wakeWrite_);
    closeIfOpen(mainRead_);
    closeIfOpen(mainWrite_);
}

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
    changed();
}

void ExitPath::setOutput(FrameWriter* output) {
    std::lock_guard lock(mutex_);
    output_ = output;
}

void ExitPath::addStepBeforeOutputCloses(std::function<void(const Ending&)> step) {
    std::lock_guard lock(mutex_);
    stepsBeforeClose_.push_back(std::move(step));
}

void ExitPath::addLastStep(std::function<void()> step) {
    std::lock_guard lock(mutex_);
    lastSteps_.push_back(std::move(step));
}

ExitPath::EndHold::EndHold(ExitPath& path) : path_(path) {
    {
        std::lock_guard lock(path_.mutex_);
        // An end asked for during the wiring waits for it, and then for this hold.
        if (!path_.claimed_ || !path_.wired_) {
            ++path_.holds_;
            return;
        }
    }
    // A wired end that has begun may be past its last steps: what the holder would make must
    // not come into being, so it waits for the end instead.
    path_.waitForEnd();
}

ExitPath::EndHold::~EndHold() {
    {
        std::lock_guard lock(path_.mutex_);
        --path_.holds_;
    }
    path_.changed();
}

void ExitPath::wired() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (wired_) return;
        wired_ = true;
    }
    changed();
}

bool ExitPath::exiting() const noexcept {
    std::lock_guard lock(mutex_);
    return claimed_;
}

bool ExitPath::onEndThread() const noexcept { return thread_.get_id() == std::this_thread::get_id(); }

bool ExitPath::exit(int status, std::optional<std::string_view> line) noexcept {
    return exit(Ending{.status = status, .signal = 0}, line);
}

bool ExitPath::exit(Ending ending, std::optional<std::string_view> line) noexcept {
    if (!claim(ending, line)) return false;
    writeByte(wakeWrite_, requested);
    return true;
}

bool ExitPath::claim(Ending ending, std::optional<std::string_view> line) noexcept {
    FrameWriter* closeNow = nullptr;
    bool sealHere = false;
    {
        std::lock_guard lock(mutex_);
        if (claimed_) return false;
        claimed_ = true;
        ending_ = ending;
        if (line) {
            lineLength_ = std::min(line->size(), line_.size());
            std::copy_n(line->data(), lineLength_, line_.data());
            hasLine_ = true;
        }
        // During the wiring the steps may still change: the end's thread seals once it is done.
        if (wired_) sealHere = takeSealLocked(closeNow);
    }
    if (sealHere) seal(closeNow);
    return true;
}

bool ExitPath::takeSealLocked(FrameWriter*& closeNow) noexcept {
    if (sealed_) return false;
    sealed_ = true;
    // Without steps that still answer, nothing written from the moment the end begins goes out,
    // whichever thread goes on meanwhile.
    if (stepsBeforeClose_.empty()) closeNow = output_;
    if (!giveBack_) state_ = GiveBack::done;
    return true;
}

void ExitPath::seal(FrameWriter* closeNow) noexcept {
    // Before anything else: a paste already queued for the main thread must not take over the
    // items that the give-back is about to write back.
    if (seal_) {
        try {
            seal_();
        } catch (...) {
            reportCaughtError("exit", std::current_exception());
        }
    }
    if (closeNow) closeNow->close();
}

TaskQueue& ExitPath::queue() noexcept { return *loop_; }

void ExitPath::woken() noexcept {
    unsigned char bytes[64];
    ssize_t n;
    while ((n = ::read(wakeRead_, bytes, sizeof bytes)) < 0 && errno == EINTR) {}
    for (ssize_t i = 0; i < n; ++i) {
        // A signal ends like a request from this thread, and the seal runs here.
        if (bytes[i] != requested) exit(Ending{.status = 128 + bytes[i], .signal = bytes[i]});
        {
            std::lock_guard lock(mutex_);
            if (!claimed_ || ran_) continue;
            ran_ = true;
        }
        runEnd();
    }
}

void ExitPath::runEnd() noexcept {
    if (!waitWithin([&] { return wired_; })) {
        // A start wedged past the bound: its steps may be half set, so none of them runs.
        Ending ending;
        {
            std::lock_guard lock(mutex_);
            ending = ending_;
        }
        if (hasLine_) diagnostic_(std::string_view(line_.data(), lineLength_));
        drainDiagnosticLines();
        end_(ending);
        return;
    }
    Ending ending;
    FrameWriter* output = nullptr;
    FrameWriter* closeNow = nullptr;
    bool sealHere = false;
    {
        std::lock_guard lock(mutex_);
        ending = ending_;
        output = output_;
        // Asked for during the wiring: the seal that the asking thread could not run.
        sealHere = takeSealLocked(closeNow);
    }
    if (sealHere) seal(closeNow);
    // The steps were all set before `wired`, so nothing is copied here; later registrations
    // come only from set-up that holds the end (EndHold), awaited below.
    for (std::size_t i = 0; i < stepsBeforeClose_.size(); ++i) {
        try {
            stepsBeforeClose_[i](ending);
        } catch (...) {
            reportCaughtError("exit", std::current_exception());
        }
    }
    if (output) output->close();

    bool timedOut = false;
    if (mainLoop_) {
        // Behind what is already queued for the main thread, as any of its work; with no memory
        // to queue it, through the descriptor the loop has watched since the start instead.
        bool queued = false;
        try {
            queued = mainLoop_->async(std::move(giveBackItem_));
        } catch (...) {
            // Nothing is lost to report: the watched descriptor below wakes the loop instead.
        }
        if (!queued) writeByte(mainWrite_, 1);
        // Counted in running time: a process stopped and continued meanwhile has not given the
        // main thread its chance.
        const auto givenBack = [&] { return state_ == GiveBack::done; };
        waitWithin(givenBack);
        bool begun = false;
        {
            std::lock_guard lock(mutex_);
            if (state_ == GiveBack::waiting) state_ = GiveBack::abandoned;
            begun = state_ == GiveBack::running;
            timedOut = state_ == GiveBack::abandoned;
        }
        // Begun late, and still waiting for the target's read: it finishes within its own limit,
        // or is noted as not finished.
        if (begun) timedOut = !waitWithin(giveBackLimit_, givenBack);
    }
    waitWithin([&] { return holds_ == 0; });
    std::size_t lastSteps = 0;
    {
        std::lock_guard lock(mutex_);
        lastSteps = lastSteps_.size();
    }
    for (std::size_t i = 0; i < lastSteps; ++i) {
        try {
            lastSteps_[i]();
        } catch (...) {
            reportCaughtError("exit", std::current_exception());
        }
    }
    // Queued before the output's patience starts, so they go out with what is queued already.
    if (timedOut) diagnostic_("CLIPBOARD_GIVE_BACK_TIMEOUT");
    if (hasLine_) diagnostic_(std::string_view(line_.data(), lineLength_));
    auto end = [&] { end_(ending); };
    if (output) {
        output->endHoldingOutput(OutputQueue::endPatience, end);
    } else {
        drainDiagnosticLines();
        end();
    }
}

bool ExitPath::waitWithin(const std::function<bool()>& done) noexcept { return waitWithin(bound_, done); }

bool ExitPath::waitWithin(std::chrono::nanoseconds limit, const std::function<bool()>& done) noexcept {
    RunningTimeBound bound(*clock_, limit);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (done()) return true;
        }
        if (bound.spent()) return false;
        changes_.waitUntil(bound.nextLook());
    }
}

void ExitPath::changed() noexcept {
    try {
        changes_.signal();
    } catch (...) {
        // A waiter looks again within a slice of the bound anyway.
    }
}

void ExitPath::waitForEnd() noexcept {
    // The main thread (set-up before the loop runs, a start that failed) runs the loop meanwhile,
    // so the give-back the end waits for is not left to its bound. Only that thread: the
    // give-back belongs to it, and a main that comes to the loop later must find it free.
    if (mainLoop_ && ::gettid() == ::getpid()) {
        try {
            mainLoop_->run();
        } catch (...) {
            // Another thread runs the loop and serves the give-back: nothing went wrong.
        }
    }
    // The end thread ends the process under this thread.
    for (;;) ::pause();
}

void ExitPath::giveBackOnMain() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (!claimed_ || state_ != GiveBack::waiting) return;
        state_ = GiveBack::running;
    }
    try {
        giveBack_();
    } catch (...) {
        reportCaughtError("exit", std::current_exception());
    }
    {
        std::lock_guard lock(mutex_);
        state_ = GiveBack::done;
    }
    changed();
}

}  // namespace norvel2
