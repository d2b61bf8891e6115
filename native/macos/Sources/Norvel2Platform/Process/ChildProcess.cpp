#include "Norvel2Platform/Process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Norvel2Platform/Dispatch/RunningTimeBound.h"
#include "Norvel2Platform/Dispatch/TaskQueue.h"

extern char** environ;

namespace norvel2 {

struct ChildProcess::State {
    pid_t pid = 0;
    std::size_t limit = 0;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<void> clockObservation;  // wakes the waiters when a clock moved by hand moves

    mutable std::mutex mutex;
    std::condition_variable ended;
    bool reaped = false;    // waitpid has collected it; the pid may belong to another process now
    bool finished = false;  // reaped and its output read
    int waitStatus = 0;
    bool statusKnown = false;
    std::string output[2];
    bool truncated = false;

    // Reaps the child if it has ended. Caller holds `mutex`, so no signal goes to a reused pid.
    void reapIfEnded() {
        if (reaped) return;
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid) {
            reaped = true;
            waitStatus = status;
            statusKnown = true;
        } else if (r < 0 && errno == ECHILD) {
            // Someone else reaped it (SIGCHLD ignored, say): it has ended all the same.
            reaped = true;
        }
    }

    void signalGroup(int signal) {
        std::lock_guard<std::mutex> guard(mutex);
        reapIfEnded();
        if (reaped) return;
        // Until the leader is reaped its pid is also the group id and cannot be reused.
        if (::kill(-pid, signal) != 0) ::kill(pid, signal);
    }

    void keep(int stream, const char* data, std::size_t size) {
        std::lock_guard<std::mutex> guard(mutex);
        std::string& out = output[stream];
        const std::size_t room = limit > out.size() ? limit - out.size() : 0;
        if (size > room) truncated = true;
        out.append(data, size < room ? size : room);
    }

    static void watch(const std::shared_ptr<State>& self, int outFD, int errFD, int pidFD);
};

namespace {

// Reads what is there; false at end of stream or on an error.
bool readChunk(ChildProcess::State& state, int stream, int fd) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            state.keep(stream, buffer, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        return false;
    }
}

int openPidFD(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? static_cast<int>(fd) : -1;
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

void ChildProcess::State::watch(const std::shared_ptr<State>& self, int outFD, int errFD, int pidFD) {
    setCurrentThreadName("Norvel2.child");
    int fds[2] = {outFD, errFD};
    const auto reapedNow = [&self] {
        std::lock_guard<std::mutex> guard(self->mutex);
        self->reapIfEnded();  // isRunning() may have reaped it already
        return self->reaped;
    };
    while (!reapedNow()) {
        pollfd polled[3];
        int streamOf[3] = {-1, -1, -1};
        int count = 0;
        for (int s = 0; s < 2; ++s) {
            if (fds[s] < 0) continue;
            streamOf[count] = s;
            polled[count++] = pollfd{fds[s], POLLIN, 0};
        }
        if (pidFD >= 0) polled[count++] = pollfd{pidFD, POLLIN, 0};
        const int ready = count > 0 ? ::poll(polled, static_cast<nfds_t>(count), pidFD >= 0 ? -1 : 10) : -1;
        if (ready < 0) {
            ::usleep(10'000);  // nothing to wait on, or poll failed: look again shortly, never spin
            continue;
        }
        for (int i = 0; i < count; ++i) {
            const int s = streamOf[i];
            if (s < 0 || polled[i].revents == 0) continue;
            if (!readChunk(*self, s, fds[s])) {
                ::close(fds[s]);
                fds[s] = -1;
            }
        }
    }
    // It has ended: take what it wrote, but wait for no process it left behind that still
    // holds the pipes.
    for (int s = 0; s < 2; ++s) {
        if (fds[s] < 0) continue;
        ::fcntl(fds[s], F_SETFL, ::fcntl(fds[s], F_GETFL) | O_NONBLOCK);
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fds[s], buffer, sizeof buffer);
            if (n > 0) {
                self->keep(s, buffer, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        ::close(fds[s]);
    }
    if (pidFD >= 0) ::close(pidFD);
    std::lock_guard<std::mutex> guard(self->mutex);
    self->finished = true;
    self->ended.notify_all();
}

namespace {

struct SpawnParts {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnParts() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnParts() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    int take(int end) {
        const int fd = fds[end];
        fds[end] = -1;
        return fd;
    }
};

[[noreturn]] void fail(const std::string& what, int code) {
    throw ChildProcessError(what + ": " + std::strerror(code), code);
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::launch(const ChildProcessOptions& options) {
    if (options.executable.empty()) fail("no executable", ENOENT);
    Pipe out;
    Pipe err;
    // Close-on-exec here too, so a child that another thread starts meanwhile gets none of them.
    if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0) fail("pipe", errno);

    SpawnParts spawn;
    int rc = posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&spawn.actions, out.fds[1], STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&spawn.actions, err.fds[1], STDERR_FILENO);
    // Whatever else is open here (frames, sockets, other children's pipes) stays ours.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Ignored signals (SIGPIPE is, in the helpers) would stay ignored in the child.
    if (rc == 0) rc = posix_spawnattr_setsigmask(&spawn.attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&spawn.attributes, &all);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&spawn.attributes, 0);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&spawn.attributes,
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    if (rc != 0) fail("spawn set-up", rc);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.executable.c_str()));
    for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    rc = ::posix_spawn(&pid, options.executable.c_str(), &spawn.actions, &spawn.attributes, argv.data(), environ);
    if (rc != 0) fail("cannot start " + options.executable, rc);

    ::close(out.take(1));
    ::close(err.take(1));
    auto state = std::make_shared<State>();
    state->pid = pid;
    state->limit = options.outputLimit;
    state->clock = options.clock ? options.clock : systemClock();
    state->clockObservation = state->clock->observeAdvance([weak = std::weak_ptr<State>(state)] {
        if (auto observed = weak.lock()) {
            { std::lock_guard<std::mutex> guard(observed->mutex); }
            observed->ended.notify_all();
        }
    });
    const int outFD = out.take(0);
    const int errFD = err.take(0);
    // Becomes readable when the child ends (without it the watcher looks every 10 ms). Opened
    // before anyone can reap the child, so it cannot refer to a later process with the same pid.
    const int pidFD = openPidFD(pid);
    try {
        std::thread([state, outFD, errFD, pidFD] { State::watch(state, outFD, errFD, pidFD); }).detach();
    } catch (...) {
        // No watcher: end the child here rather than leave it unreaped.
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        ::close(outFD);
        ::close(errFD);
        if (pidFD >= 0) ::close(pidFD);
        throw;
    }
    return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::~ChildProcess() {
    kill();
    // The watcher reaps it in any case; a short wait keeps the common case tidy.
    waitForExit(std::chrono::seconds(1));
}

pid_t ChildProcess::pid() const { return state_->pid; }

bool ChildProcess::isRunning() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->reapIfEnded();
    return !state_->reaped;
}

void ChildProcess::terminate() { state_->signalGroup(SIGTERM); }

void ChildProcess::kill() { state_->signalGroup(SIGKILL); }

bool ChildProcess::waitUntil(uint64_t deadline) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    for (;;) {
        if (state_->finished) return true;
        const auto delay = state_->clock->realDelayUntil(deadline);
        if (!delay) {
            state_->ended.wait(lock);
        } else if (delay->count() > 0) {
            state_->ended.wait_for(lock, *delay);
        } else {
            return false;
        }
    }
}

bool ChildProcess::waitForExit(std::chrono::nanoseconds timeout) {
    return RunningTimeBound(*state_->clock, timeout).waitFor([this](uint64_t until) { return waitUntil(until); });
}

ChildProcessOutcome ChildProcess::outcome() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->ended.wait(lock, [&] { return state_->finished; });
    ChildProcessOutcome result;
    result.pid = state_->pid;
    if (state_->statusKnown && WIFEXITED(state_->waitStatus)) result.exitStatus = WEXITSTATUS(state_->waitStatus);
    if (state_->statusKnown && WIFSIGNALED(state_->waitStatus)) {
        result.terminationSignal = WTERMSIG(state_->waitStatus);
    }
    result.standardOutput = state_->output[0];
    result.standardError = state_->output[1];
    result.outputTruncated = state_->truncated;
    return result;
}

ChildProcessOutcome runChildProcess(const ChildProcessOptions& options, std::chrono::nanoseconds timeLimit,
                                    std::chrono::nanoseconds grace) {
    auto child = ChildProcess::launch(options);
    bool timedOut = false;
    bool killed = false;
    if (!child->waitForExit(timeLimit)) {
        timedOut = true;
        child->terminate();
        if (!child->waitForExit(grace)) {
            killed = true;
            child->kill();
        }
    }
    ChildProcessOutcome result = child->outcome();
    result.timedOut = timedOut;
    result.killed = killed;
    return result;
}

}  // namespace norvel2
