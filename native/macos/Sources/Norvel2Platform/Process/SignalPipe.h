#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include "Norvel2Platform/Dispatch/RunLoop.h"

namespace norvel2 {

// SIGPIPE would end the process on a write to a closed pipe; the write's error is enough.
void ignoreBrokenPipeSignal();

// Every catchable signal whose default action ends the process, real-time ones included, but
// SIGPIPE (ignored, above) and the signals that report a fault of the process itself (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT): after those no handler may carry on.
std::vector<int> processEndingSignals();

// From now on each of `signals` writes its number as one byte to `descriptor` (which should not
// block a writer) instead of its default action, whichever thread it is delivered to.
void forwardSignals(int descriptor, const std::vector<int>& signals);
// The dispositions from before forwardSignals come back.
void stopForwardingSignals(const std::vector<int>& signals);

// Delivers signals to a handler on the run loop's thread: the signal handler only writes the
// signal number into a pipe that the loop watches. One pipe per signal at a time; the previous
// disposition comes back when this object goes.
class SignalPipe {
public:
    using Handler = std::function<void(int signal)>;

    SignalPipe(RunLoop& loop, std::initializer_list<int> signals, Handler handler)
        : SignalPipe(loop, std::vector<int>(signals), std::move(handler)) {}
    SignalPipe(RunLoop& loop, const std::vector<int>& signals, Handler handler);
    ~SignalPipe();

    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

private:
    RunLoop& loop_;
    std::vector<int> signals_;
    int readFD_ = -1;
    int writeFD_ = -1;
    RunLoop::WatchID watch_ = 0;
};

}  // namespace norvel2
