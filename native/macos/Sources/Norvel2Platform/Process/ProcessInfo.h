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

}  // namespace norvel2
