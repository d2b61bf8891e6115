#include "Norvel2Host/HelperStart.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Norvel2Host/DiagnosticLines.h"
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
        // Threads may be running: the process ends here without running static destructors
        // under them.
        reportCaughtError("start", std::current_exception());
        writeDiagnosticLine(startFailureLine);
        std::_Exit(afterDiagnosticLines(startFailureStatus));
    }
}

}  // namespace norvel2
