#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace norvel2 {

// Signal-0 liveness test: only "no such process" counts as gone (EPERM means it exists).
// Process ids below 1 name groups or every process, never one process, and give false.
bool processIsAlive(pid_t pid);

// When the process started, in microseconds since the epoch; none when it does not exist.
// Stable for the life of the process, so (pid, start time) tells a reused pid apart.
std::optional<uint64_t> processStartTimeMicroseconds(pid_t pid);

// The process's executable; none when it does not exist or cannot be read.
std::optional<std::string> processExecutablePath(pid_t pid);

// What /proc says of a process now.
struct ProcessStatus {
    pid_t parent = 0;      // 0 for a process the kernel started
    char state = '?';      // the state letter: R, S, D, Z (zombie), X (dead), T, ...
    bool exiting = false;  // the kernel is tearing it down

    // Ended or ending, though kill(pid, 0) still finds it until its parent reaps it.
    bool zombieOrExiting() const { return state == 'Z' || state == 'X' || state == 'x' || exiting; }
};

// None when the process does not exist (or /proc cannot be read).
std::optional<ProcessStatus> processStatus(pid_t pid);

// The parent process id; none when the process does not exist.
std::optional<pid_t> parentProcessID(pid_t pid);

// Alive and neither a zombie nor exiting: the process can still act.
bool processIsRunning(pid_t pid);

}  // namespace norvel2
