#include "Norvel2Host/HelperStart.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <new>
#include <string_view>
#include <system_error>

#include "Norvel2Host/DiagnosticLines.h"
#include "Norvel2Host/ExitStatus.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Process/SignalPipe.h"

namespace norvel2 {

namespace {

// Set once the helper's end exists; read by a failing thread, which may be any.
std::atomic<ExitPath*> helperEnd{nullptr};
// Keeps the helper's end for the process's life. Only a start refused once the end exists
// returns from main and so destroys it at exit; failing threads stop finding it first.
struct KeptEnd {
    std::shared_ptr<ExitPath> end;
    ~KeptEnd() { helperEnd.store(nullptr); }
};

bool repairInheritedProcessState() noexcept {
    // In order, so /dev/null lands on the closed number itself: every lower one is open by then.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            if (opened >= 0) ::close(opened);
            return false;
        }
    }
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : processEndingSignals()) sigaddset(&ending, signal);
    ::sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    ignoreBrokenPipeSignal();
    return true;
}

// The failure's line, named after the failing thread, in `buffer` (uncaughtErrorLine).
std::string_view uncaughtFailureLine(std::array<char, 256>& buffer) noexcept {
    char thread[16] = "unknown thread";
    ::pthread_getname_np(::pthread_self(), thread, sizeof thread);
    return uncaughtErrorLine(buffer, thread, std::current_exception());
}

[[noreturn]] void endAfterUncaughtFailure() noexcept {
    std::array<char, 256> buffer{};
    const std::string_view line = uncaughtFailureLine(buffer);
    ExitPath* end = helperEnd.load();
    if (end == nullptr) {
        // Nothing of the helper's runs yet that an end would stop: the start's refusal.
        writeDiagnosticLine(line);
        writeDiagnosticLine(startFailureLine);
        endProcess({.status = afterDiagnosticLines(ExitStatus::startFailed)});
    }
    if (end->onEndThread()) {
        writeDiagnosticLine(line);
        endProcess({.status = afterDiagnosticLines(ExitStatus::internalFailure)});
    }
    // An end that has begun already goes on, and its give-back may need this very thread (the
    // main one runs its loop while it waits): the line is noted and the thread waits with it.
    if (!end->exit(ExitStatus::internalFailure, line)) writeDiagnosticLine(line);
    end->waitForEnd();
}

// A start that failed once its end exists ends through that end, with the steps as far as they
// were set: what they name is stopped and given back as at any end.
[[noreturn]] void endRefusedStart(ExitPath& end) noexcept {
    reportCaughtError("start", std::current_exception());
    end.wired();
    end.exit(ExitStatus::startFailed, startFailureLine);
    end.waitForEnd();
}

}  // namespace

std::shared_ptr<ExitPath> makeHelperEnd(ExitPath::Options options) {
    static KeptEnd kept;
    kept.end = ExitPath::make(std::move(options));
    helperEnd.store(kept.end.get());
    return kept.end;
}

bool isResourceShortage(const std::exception& error) noexcept {
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return true;
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    if (system == nullptr || system->code().category() != std::generic_category()) return false;
    switch (system->code().value()) {
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case ENOBUFS:
        case EAGAIN:
            return true;
        default:
            return false;
    }
}

void startThroughEnd(ExitPath& end, const std::function<void()>& start) noexcept {
    try {
        start();
    } catch (...) {
        // Ended here, not in runHelper: what the end was handed (the writer) belongs to objects
        // of the caller's frame, which must outlive the end.
        endRefusedStart(end);
    }
    end.wired();
}

int runHelper(int argc, char** argv, int (*body)(int argc, char** argv)) noexcept {
    std::set_terminate(endAfterUncaughtFailure);
    if (!repairInheritedProcessState()) {
        writeDiagnosticLine(startFailureLine);
        return ExitStatus::startFailed;
    }
    try {
        // No thread ever waits on a reader of standard error, from the first line on.
        queueDiagnosticLines();
    } catch (...) {
        writeDiagnosticLine(startFailureLine);  // written directly: there is no queue
        return ExitStatus::startFailed;
    }
    try {
        return body(argc, argv);
    } catch (...) {
        // A failure of the body before startThroughEnd (after it, the body only runs the main
        // loop, whose items report their own failures). Unwinding has destroyed the body's objects
        // by now: the end's steps hold what they name weakly or own it, and a helper hands its
        // writer over only right before startThroughEnd, with nothing between that can fail.
        if (ExitPath* end = helperEnd.load()) endRefusedStart(*end);
        reportCaughtError("start", std::current_exception());
        // Before the end exists nothing runs that an end would stop: the start ends as a refused
        // command line does.
        writeDiagnosticLine(startFailureLine);
        return afterDiagnosticLines(ExitStatus::startFailed);
    }
}

}  // namespace norvel2
