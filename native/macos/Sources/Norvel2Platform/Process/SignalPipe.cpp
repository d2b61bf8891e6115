/*
 * Routes signals to a handler on a run loop through a pipe. forwardSignals puts the pipe's write
 * end in a per-signal slot and installs writeSignalToPipe, which writes the signal number as one
 * byte; the SignalPipe's run-loop watch reads those bytes and calls its handler on the loop's
 * thread. The slots and the saved previous dispositions are process-wide and indexed by signal
 * number, so a signal has one pipe at a time.
 */
#include "Norvel2Platform/Process/SignalPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>

namespace norvel2 {
namespace {

// Indexed by signal number; every function here skips 0 and numbers of 65 or more.
constexpr int signalSlots = 65;
// The write end plus one, so the zero a slot starts with means "no pipe".
std::atomic<int> pipeForSignal[signalSlots];
struct sigaction previousAction[signalSlots];

// Runs in signal context, so it only loads an atomic and calls write, and it keeps errno for the
// interrupted code. On a full non-blocking pipe the write fails and the byte is dropped.
extern "C" void writeSignalToPipe(int signal) {
    const int saved = errno;
    if (signal > 0 && signal < signalSlots) {
        const int fd = pipeForSignal[signal].load() - 1;
        if (fd >= 0) {
            const unsigned char byte = static_cast<unsigned char>(signal);
            [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
        }
    }
    errno = saved;
}

}  // namespace

void ignoreBrokenPipeSignal() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<int> processEndingSignals() {
    std::vector<int> signals = {SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM, SIGTERM,
                                SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
    // Real-time signals from SIGRTMIN, cut off at the slot table's size.
    for (int signal = SIGRTMIN; signal <= SIGRTMAX && signal < signalSlots; ++signal) signals.push_back(signal);
    return signals;
}

void forwardSignals(int descriptor, const std::vector<int>& signals) {
    for (int signal : signals) {
        if (signal <= 0 || signal >= signalSlots) continue;
        // Stored before the handler goes in, so a signal that comes at once already finds the
        // pipe.
        pipeForSignal[signal].store(descriptor + 1);
        struct sigaction action {};
        action.sa_handler = writeSignalToPipe;
        sigemptyset(&action.sa_mask);
        // Calls interrupted by the signal resume instead of failing with EINTR.
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, &previousAction[signal]);
    }
}

void stopForwardingSignals(const std::vector<int>& signals) {
    for (int signal : signals) {
        if (signal <= 0 || signal >= signalSlots) continue;
        ::sigaction(signal, &previousAction[signal], nullptr);
        // Cleared after the old disposition is back; a handler still running then finds 0 and
        // writes nothing.
        pipeForSignal[signal].store(0);
    }
}

SignalPipe::SignalPipe(RunLoop& loop, const std::vector<int>& signals, Handler handler) : loop_(loop) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw DispatchError("signal pipe: no pipe");
    readFD_ = fds[0];
    writeFD_ = fds[1];
    const int readFD = readFD_;
    auto shared = std::make_shared<Handler>(std::move(handler));
    watch_ = loop_.watch(readFD_, POLLIN, [readFD, shared](short) {
        unsigned char buffer[64];
        ssize_t n;
        // The read end is non-blocking, so this drains every queued byte and stops when the pipe
        // is empty; each byte becomes one handler call.
        while ((n = ::read(readFD, buffer, sizeof buffer)) > 0) {
            for (ssize_t i = 0; i < n; ++i) (*shared)(buffer[i]);
        }
    });
    for (int signal : signals) {
        // Only in-range signals are kept, so the destructor restores exactly what forwardSignals
        // installed.
        if (signal > 0 && signal < signalSlots) signals_.push_back(signal);
    }
    forwardSignals(writeFD_, signals_);
}

SignalPipe::~SignalPipe() {
    // Dispositions first, so no handler writes to the pipe after it is closed.
    stopForwardingSignals(signals_);
    loop_.unwatch(watch_);
    ::close(readFD_);
    ::close(writeFD_);
}

}  // namespace norvel2
