#include "Norvel2Host/HelperStart.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "Norvel2Host/DiagnosticLines.h"
#include "Norvel2Host/ExitPath.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Process/SignalPipe.h"

namespace norvel2 {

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

int runHelper(int argc, char** argv, int (*body)(int argc, char** argv)) noexcept {
    if (!repairInheritedProcessState()) {
        writeDiagnosticLine(startFailureLine);
        return startFailureStatus;
    }
    try {
        // No thread ever waits on a reader of standard error, from the first line on.
        queueDiagnosticLines();
    } catch (...) {
        writeDiagnosticLine(startFailureLine);  // written directly: there is no queue
        return startFailureStatus;
    }
    try {
        return body(argc, argv);
    } catch (...) {
        // Before the helper's end exists (after, startThroughEnd takes the failure): nothing
        // runs that an end would stop, so the start ends as a refused command line does.
        reportCaughtError("start", std::current_exception());
        writeDiagnosticLine(startFailureLine);
        return afterDiagnosticLines(startFailureStatus);
    }
}

void startThroughEnd(ExitPath& end, const std::function<void()>& start) noexcept {
    try {
        start();
    } catch (...) {
        reportCaughtError("start", std::current_exception());
        end.exit(startFailureStatus, startFailureLine);
        end.waitForEnd();
    }
}

}  // namespace norvel2
