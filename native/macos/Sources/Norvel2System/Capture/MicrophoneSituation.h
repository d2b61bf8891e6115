#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Norvel2Platform/Applications/Applications.h"
#include "Norvel2Platform/Audio/Audio.h"

namespace norvel2 {

// Which other applications record from an audio input right now, so the main process can
// explain a silent or busy microphone. Stateless.
namespace MicrophoneSituation {

inline constexpr std::size_t nameLimit = 256;  // UTF-16 code units per name
inline constexpr std::size_t maximumNames = 256;

// A process's kernel record as far as the parent walk needs it.
struct ProcessParent {
    pid_t pid = 0;
    pid_t parent = 0;
};

// What the walk reads of processes besides the audio stack.
struct Processes {
    // The running application's name; none for a process without one.
    std::function<std::optional<std::string>(pid_t)> applicationName;
    // The running application's bundle folder with symbolic links resolved; none when unknown.
    std::function<std::optional<std::string>(pid_t)> applicationBundlePath;
    // The executable of a process; none when it cannot be read.
    std::function<std::optional<std::string>(pid_t)> executablePath;
    // The kernel record of a process; none when it cannot be read in full.
    std::function<std::optional<ProcessParent>(pid_t)> processParent;
    pid_t ownPID = 0;
};

// Names from the workspace (`applications`), executables and parents from the kernel.
Processes systemProcesses(std::shared_ptr<const Applications> applications);

// The names of every process with audio input running, except the main process (`ownerPID`),
// this process and the main process's own helpers (programs inside its bundle that descend
// from it); sorted, each once, at most 256. Throws AudioStatusError for a failure of the
// audio stack other than a process that vanished while it was read.
std::vector<std::string> read(pid_t ownerPID, const Audio& audio, const Processes& processes);

// Any process or application name as it goes into a payload: at most 256 UTF-16 code units,
// never half a character; an empty name becomes "PID".
std::string protocolName(const std::string& name);

}  // namespace MicrophoneSituation

}  // namespace norvel2
