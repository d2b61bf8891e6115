#include "HelperProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "FrameLines.h"
#include "Norvel2Platform/Process/SystemFile.h"

extern char** environ;

namespace norvel2::test {

namespace {

using Clock = std::chrono::steady_clock;

void makePipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
}

// The helper's standard input: fds[0] becomes the helper's descriptor 0, fds[1] is the test's.
// O_NONBLOCK goes on the helper's description only; the test's end stays blocking.
void makeInput(int fds[2], HelperProcess::StandardInput kind) {
    using StandardInput = HelperProcess::StandardInput;
    if (kind == StandardInput::nonBlockingSocket) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    } else {
        makePipe(fds);
    }
    if (kind != StandardInput::pipe && ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("making the input non-blocking: ") + std::strerror(errno));
    }
}

// Whether the start needs the helper's process itself to set something up before the exec.
bool setUpInTheChild(const HelperProcess::Options& options) {
    return !options.blockedSignals.empty() || !options.closedAtExec.empty() || options.addressSpaceCap > 0 ||
           options.threadCap > 0 || options.descriptorCap > 0 || options.user;
}

// Starts `program` with `streams` as its descriptors 0 to 2 and the start conditions of
// `options` set between fork and exec. The child of a process with threads may make only
// async-signal-safe calls, so everything it needs is made here, before the fork.
pid_t forkAndExec(const std::string& program, char* const argv[], char* const envp[], const int streams[3],
                  const HelperProcess::Options& options) {
    sigset_t mask;
    sigemptyset(&mask);
    for (int signal : options.blockedSignals) sigaddset(&mask, signal);
    const rlimit cap{options.addressSpaceCap, options.addressSpaceCap};
    const rlimit threads{options.threadCap, options.threadCap};
    const rlimit descriptors{options.descriptorCap, options.descriptorCap};
    const pid_t pid = ::fork();
    if (pid != 0) return pid;

    const auto fail = [](const char* what) {
        // One write, so the line is whole; should it fail, the status still tells.
        char line[128] = "HelperProcess: ";
        std::strncat(line, what, sizeof line - std::strlen(line) - 2);
        std::strcat(line, "\n");
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, std::strlen(line));
        ::_exit(127);
    };
    for (int target = 0; target < 3; ++target) {
        if (::dup2(streams[target], target) < 0) fail("dup2 failed");
    }
    if (::sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) fail("sigprocmask failed");
    if (options.addressSpaceCap > 0 && ::setrlimit(RLIMIT_AS, &cap) != 0) fail("setrlimit failed");
    if (options.threadCap > 0 && ::setrlimit(RLIMIT_NPROC, &threads) != 0) fail("setrlimit failed");
    if (options.descriptorCap > 0 && ::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) fail("setrlimit failed");
    // The group first: once the user has changed, the process may no longer change it.
    if (options.user &&
        (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 || ::setuid(*options.user) != 0)) {
        fail("switching the user failed");
    }
    for (int fd : options.closedAtExec) ::close(fd);
    ::execve(program.c_str(), argv, envp);
    fail("execve failed");
    return -1;  // not reached
}

// A helper that has gone must not take the test down with SIGPIPE: blocked on this thread while
// a write to it runs, and one that write raised is taken back before the mask is.
class NoBrokenPipeSignal {
public:
    NoBrokenPipeSignal() {
        sigemptyset(&signal_);
        sigaddset(&signal_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &signal_, &previous_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~NoBrokenPipeSignal() {
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{0, 0};
            while (::sigtimedwait(&signal_, nullptr, &now) < 0 && errno == EINTR) {}
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    NoBrokenPipeSignal(const NoBrokenPipeSignal&) = delete;
    NoBrokenPipeSignal& operator=(const NoBrokenPipeSignal&) = delete;

private:
    sigset_t signal_;
    sigset_t previous_;
    bool wasPending_ = false;
};

int remainingMS(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Fills the pipe whose write end the test kept in `writeEnd` (closed here) so that no write at
// all fits, through a description of its own: O_NONBLOCK on the shared one would make the
// helper's own writes fail instead of wait. Returns the bytes written.
std::size_t fillPipe(int& writeEnd, char filler, const char* which) {
    const int fd = ::open(("/proc/self/fd/" + std::to_string(writeEnd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ::close(writeEnd);
    writeEnd = -1;
    if (fd < 0) throw std::runtime_error(std::string("reopening the ") + which + " pipe: " + std::strerror(errno));
    // Whole pages first, then single bytes into the last page, so no write at all fits.
    std::size_t written = 0;
    const std::string page(4096, filler);
    for (ssize_t n; (n = ::write(fd, page.data(), page.size())) > 0;) written += static_cast<std::size_t>(n);
    for (ssize_t n; (n = ::write(fd, &filler, 1)) > 0;) written += static_cast<std::size_t>(n);
    ::close(fd);
    return written;
}

}  // namespace

HelperProcess::HelperProcess(const std::string& program, Options options) {
    int in[2], out[2], err[2];
    makeInput(in, options.input);
    makePipe(out);
    makePipe(err);
    if (options.fullOutput) {
        const int flags = ::fcntl(out[1], F_GETFL);
        ::fcntl(out[1], F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(4096, 'x');
        for (ssize_t n; (n = ::write(out[1], chunk.data(), chunk.size())) > 0;) filler_ += static_cast<std::size_t>(n);
        ::fcntl(out[1], F_SETFL, flags);
    }
    if (options.fillableOutput) fillFD_ = ::fcntl(out[1], F_DUPFD_CLOEXEC, 0);
    if (options.smallError && ::fcntl(err[0], F_SETPIPE_SZ, 4096) < 0) {
        throw std::runtime_error(std::string("shrinking the error pipe: ") + std::strerror(errno));
    }
    if (options.fillableError) fillErrorFD_ = ::fcntl(err[1], F_DUPFD_CLOEXEC, 0);
    if (options.closedOutput) {
        ::close(out[0]);
        out[0] = -1;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = 0;
    if (setUpInTheChild(options)) {
        const int streams[3] = {in[0], out[1], err[1]};
        pid_ = forkAndExec(program, argv.data(), envp.data(), streams, options);
        if (pid_ < 0) rc = errno;
    } else {
        rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    if (options.noCoreDump) {
        // Set before the test can send the helper anything; the test process keeps its own limit.
        const rlimit none{0, 0};
        ::prlimit(pid_, RLIMIT_CORE, &none, nullptr);
    }
    inFD_ = in[1];
    outFD_ = out[0];
    errFD_ = err[0];
}

HelperProcess::~HelperProcess() {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    for (int fd : {inFD_, outFD_, errFD_, fillFD_, fillErrorFD_}) {
        if (fd >= 0) ::close(fd);
    }
}

void HelperProcess::sendRaw(const std::string& bytes) {
    if (inFD_ < 0) return;
    const NoBrokenPipeSignal guard;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(inFD_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the helper has gone; the test sees it in what follows
        }
        done += static_cast<std::size_t>(n);
    }
}

bool HelperProcess::sendRawWithin(const std::string& bytes, std::chrono::milliseconds timeout) {
    if (inFD_ < 0) return false;
    const NoBrokenPipeSignal guard;
    const auto deadline = Clock::now() + timeout;
    // Only this process writes to that end: waiting in poll instead of write keeps the deadline.
    const int flags = ::fcntl(inFD_, F_GETFL);
    ::fcntl(inFD_, F_SETFL, flags | O_NONBLOCK);
    std::size_t done = 0;
    while (done < bytes.size()) {
        pollfd entry{inFD_, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, remainingMS(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::write(inFD_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the helper has gone
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    ::fcntl(inFD_, F_SETFL, flags);
    return done == bytes.size();
}

void HelperProcess::send(const std::string& instance, const std::string& type, nlohmann::json payload,
                         std::optional<std::string> requestID) {
    nlohmann::json frame = {
        {"protocolVersion", 1}, {"helperInstanceId", instance}, {"messageType", type}, {"payload", payload}};
    if (requestID) frame["requestId"] = *requestID;
    sendRaw(frame.dump() + "\n");
}

void HelperProcess::closeInput() {
    if (inFD_ >= 0) ::close(inFD_);
    inFD_ = -1;
}

void HelperProcess::closeOutput() {
    if (outFD_ >= 0) ::close(outFD_);
    outFD_ = -1;
    outBuffer_.clear();
}

std::optional<int> HelperProcess::inputStatusFlags() const {
    if (status_) return std::nullopt;
    // "flags:" in fdinfo is the description's status flags, in octal.
    std::ifstream info("/proc/" + std::to_string(pid_) + "/fdinfo/0");
    for (std::string key; info >> key;) {
        if (key == "flags:") {
            int flags = 0;
            if (info >> std::oct >> flags) return flags;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> HelperProcess::threadsWaitingForRoom() const {
    // Any thread: the helper may write its frames on a thread of their own.
    std::vector<std::filesystem::path> waiting;
    std::error_code error;
    for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid_) + "/task", error), end;
         !error && task != end; task.increment(error)) {
        const auto where = readSystemFile(task->path() / "wchan");
        if (where && where->find("pipe_write") != std::string::npos) waiting.push_back(task->path());
    }
    return waiting;
}

bool HelperProcess::blockedWriting(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (!threadsWaitingForRoom().empty()) return true;
        if (remainingMS(deadline) == 0) return false;
        ::poll(nullptr, 0, 1);
    }
}

std::optional<nlohmann::json> HelperProcess::frameWaitingForRoom() const {
    const std::filesystem::path process = "/proc/" + std::to_string(pid_);
    for (const std::filesystem::path& task : threadsWaitingForRoom()) {
        // While the thread waits in a system call: its number and arguments (fd, buffer, count).
        const auto call = readSystemFile(task / "syscall");
        if (!call) continue;
        long number = -1;
        unsigned long fd = 0, buffer = 0, count = 0;
        if (std::sscanf(call->c_str(), "%ld %lx %lx %lx", &number, &fd, &buffer, &count) != 4 || number != SYS_write ||
            count == 0 || count > (1UL << 20))
            continue;
        const int memory = ::open((process / "mem").c_str(), O_RDONLY | O_CLOEXEC);
        if (memory < 0) return std::nullopt;
        std::string bytes(count, '\0');
        const ssize_t n = ::pread(memory, bytes.data(), bytes.size(), static_cast<off_t>(buffer));
        ::close(memory);
        if (n != static_cast<ssize_t>(count)) continue;
        auto frame = nlohmann::json::parse(bytes, nullptr, false);
        if (!frame.is_discarded()) return frame;
    }
    return std::nullopt;
}

bool HelperProcess::stop(std::chrono::milliseconds timeout) {
    if (status_ || ::kill(pid_, SIGSTOP) != 0) return false;
    const auto deadline = Clock::now() + timeout;
    // Every thread of it, not only the first: the stop reaches them one after another.
    const auto allStopped = [&] {
        std::error_code error;
        bool any = false;
        for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid_) + "/task", error), end;
             !error && task != end; task.increment(error)) {
            const auto stat = readSystemFile(task->path() / "stat");
            const auto state = stat ? stat->rfind(") ") : std::string::npos;
            if (state == std::string::npos || state + 2 >= stat->size() || (*stat)[state + 2] != 'T') return false;
            any = true;
        }
        return any && !error;
    };
    for (;;) {
        if (allStopped()) return true;
        if (remainingMS(deadline) == 0) return false;
        ::poll(nullptr, 0, 1);
    }
}

void HelperProcess::resume() {
    if (!status_) ::kill(pid_, SIGCONT);
}

void HelperProcess::drainFiller() {
    char buffer[4096];
    while (filler_ > 0 && outFD_ >= 0) {
        const ssize_t n = ::read(outFD_, buffer, std::min(sizeof buffer, filler_));
        if (n <= 0) break;
        filler_ -= static_cast<std::size_t>(n);
    }
}

void HelperProcess::fillOutput() {
    stopReading();
    if (fillFD_ < 0) throw std::logic_error("fillOutput without fillableOutput, or twice");
    // The blank lines of the filler are skipped by nextFrame once reading resumes.
    fillPipe(fillFD_, '\n', "output");
}

void HelperProcess::fillError() {
    if (fillErrorFD_ < 0) throw std::logic_error("fillError without fillableError, or twice");
    // What the helper wrote so far stays in diagnostics(); only what follows is the filler.
    for (pollfd entry{errFD_, POLLIN, 0}; readingError_ && errFD_ >= 0 && ::poll(&entry, 1, 0) > 0; entry.revents = 0) {
        readInto(errFD_);
    }
    stopReadingError();
    errorFiller_ += fillPipe(fillErrorFD_, 'x', "error");
}

void HelperProcess::readInto(int& fd) {
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    const bool isOut = &fd == &outFD_;
    if (n <= 0) {
        ::close(fd);
        fd = -1;
        return;
    }
    if (isOut) {
        outBuffer_.append(buffer, static_cast<std::size_t>(n));
        outAll_.append(buffer, static_cast<std::size_t>(n));
        return;
    }
    const std::size_t filler = std::min(errorFiller_, static_cast<std::size_t>(n));
    errorFiller_ -= filler;
    errText_.append(buffer + filler, static_cast<std::size_t>(n) - filler);
}

bool HelperProcess::pump(std::chrono::milliseconds timeout) {
    pollfd fds[2];
    int count = 0;
    if (outFD_ >= 0 && reading_) fds[count++] = {outFD_, POLLIN, 0};
    if (errFD_ >= 0 && readingError_) fds[count++] = {errFD_, POLLIN, 0};
    if (count == 0) {
        // Nothing to read now: the wait still takes its time, so callers do not spin.
        if (outFD_ >= 0 || errFD_ >= 0) ::poll(nullptr, 0, static_cast<int>(timeout.count()));
        return false;
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(timeout.count()));
    if (ready <= 0) return ready == 0;
    for (int i = 0; i < count; ++i) {
        if (fds[i].revents != 0) readInto(fds[i].fd == outFD_ ? outFD_ : errFD_);
    }
    return true;
}

std::optional<nlohmann::json> HelperProcess::nextFrame(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The blank lines of fillOutput's filler.
        outBuffer_.erase(0, std::min(outBuffer_.find_first_not_of('\n'), outBuffer_.size()));
        if (auto frame = takeFrame(outBuffer_)) return frame;
        if (outFD_ < 0) return std::nullopt;
        const int left = remainingMS(deadline);
        if (left == 0) return std::nullopt;
        if (!pump(std::chrono::milliseconds(left)) && outFD_ < 0) return std::nullopt;
    }
}

std::optional<nlohmann::json> HelperProcess::frameOfType(const std::string& type, std::chrono::milliseconds timeout,
                                                         std::vector<nlohmann::json>* skipped) {
    const auto deadline = Clock::now() + timeout;
    while (auto frame = nextFrame(std::chrono::milliseconds(remainingMS(deadline)))) {
        if ((*frame)["messageType"] == type) return frame;
        if (skipped) skipped->push_back(*frame);
    }
    return std::nullopt;
}

bool HelperProcess::waitForDiagnostic(const std::string& line, std::chrono::milliseconds timeout) {
    return diagnosticLine([&](std::string_view shown) { return shown == line; }, timeout).has_value();
}

std::optional<std::string> HelperProcess::diagnosticStartingWith(const std::string& prefix,
                                                                 std::chrono::milliseconds timeout) {
    return diagnosticLine([&](std::string_view shown) { return shown.starts_with(prefix); }, timeout);
}

std::optional<std::string> HelperProcess::diagnosticLine(const std::function<bool(std::string_view)>& match,
                                                         std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t looked = 0;  // whole lines before this offset did not match
    for (;;) {
        for (std::size_t end; (end = errText_.find('\n', looked)) != std::string::npos; looked = end + 1) {
            const std::string_view shown(errText_.data() + looked, end - looked);
            if (match(shown)) return std::string(shown);
        }
        const int left = remainingMS(deadline);
        if (left == 0) return std::nullopt;
        // The stream has ended, and everything it brought has been looked at.
        if (!pump(std::chrono::milliseconds(left)) && errFD_ < 0) return std::nullopt;
    }
}

std::optional<int> HelperProcess::waitExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            diedOfSignal_ = WIFSIGNALED(status);
            // Else the output never ends.
            for (int* fill : {&fillFD_, &fillErrorFD_}) {
                if (*fill >= 0) ::close(*fill);
                *fill = -1;
            }
            // Collect what the helper wrote before it ended.
            for (int i = 0; i < 50 && ((outFD_ >= 0 && reading_) || (errFD_ >= 0 && readingError_)); ++i) {
                pump(std::chrono::milliseconds(100));
            }
            return status_;
        }
        if (remainingMS(deadline) == 0) return std::nullopt;
        // Keep the pipes drained so the helper never blocks on a full pipe while we wait.
        pump(std::chrono::milliseconds(std::min(remainingMS(deadline), 20)));
    }
}

std::string readHello(HelperProcess& helper) {
    auto hello = helper.nextFrame();
    if (!hello || (*hello)["messageType"] != "hello") return {};
    return (*hello)["helperInstanceId"].get<std::string>();
}

}  // namespace norvel2::test
