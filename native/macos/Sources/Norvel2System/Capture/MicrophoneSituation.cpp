/*
 * Lists the other processes recording from an audio input. It reads the audio layer's process
 * objects and keeps those with input running. It drops the owner, this process and the owner's
 * helpers, where a helper is an executable inside the owner's bundle whose parent chain reaches
 * the owner. Each remaining process is named through the Processes callbacks and trimmed to a
 * UTF-16 limit by protocolName. systemProcesses wires those callbacks to the workspace and the
 * kernel. Callers can substitute their own callbacks, and any callback left empty is simply
 * skipped.
 */
#include "Norvel2System/Capture/MicrophoneSituation.h"

#include <filesystem>
#include <set>
#include <unordered_set>

#include "Norvel2Platform/Process/ProcessInfo.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"

namespace norvel2::MicrophoneSituation {

namespace {

// Called only at sequence starts of text that has been through repairUTF8, while protocolName
// steps from one sequence to the next.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xe0) return 2;
    if (lead < 0xf0) return 3;
    return 4;
}

// Whether `pid`'s parent chain reaches `ownerPID`. A chain that cannot be read, ends, or
// loops back on itself does not.
bool descendsFrom(pid_t pid, pid_t ownerPID, const Processes& processes) {
    // The visited set ends loops: a chain 5 → 7 → 5 returns false instead of spinning.
    std::unordered_set<pid_t> visited;
    pid_t current = pid;
    for (;;) {
        if (!visited.insert(current).second) return false;
        if (current == ownerPID) return true;
        const auto record = processes.processParent ? processes.processParent(current) : std::nullopt;
        // The record must describe the pid that was asked for, and a parent of 0 or below ends the
        // chain without a match.
        if (!record || record->pid != current || record->parent <= 0) return false;
        current = record->parent;
    }
}

// Success reads on. A bad object means the process was skipped. Any other status aborts the whole
// read.
bool checked(int32_t status) {
    if (status == audioHardwareNoError) return true;
    if (status == audioHardwareBadObjectError) return false;  // the process has just gone away
    throw AudioStatusError(status);
}

}  // namespace

// Four-byte UTF-8 sequences count as two UTF-16 units (a surrogate pair) and all others as one. A
// character that would pass the 256-unit limit is dropped whole: 255 ASCII letters followed by an
// emoji keep only the letters.
std::string protocolName(const std::string& name) {
    if (name.empty()) return "PID";
    const std::string text = repairUTF8(name);
    std::size_t units = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t length = sequenceLength(static_cast<unsigned char>(text[end]));
        const std::size_t scalarUnits = length == 4 ? 2 : 1;
        if (units + scalarUnits > nameLimit) break;
        units += scalarUnits;
        end += length;
    }
    return text.substr(0, end);
}

std::vector<std::string> read(pid_t ownerPID, const Audio& audio, const Processes& processes) {
    // A missing process list property is reported like any other audio failure.
    if (!audio.hasProcessObjectList()) throw AudioStatusError(audioHardwareUnknownPropertyError);
    uint32_t bytes = 0;
    if (const int32_t status = audio.processObjectListSize(bytes); status != audioHardwareNoError) {
        throw AudioStatusError(status);
    }
    // A size of zero means no process objects, so the list is not fetched at all.
    if (bytes == 0) return {};
    std::vector<uint32_t> objects;
    if (const int32_t status = audio.processObjectList(objects); status != audioHardwareNoError) {
        throw AudioStatusError(status);
    }
    // The list is cut to the count the size query allowed, in case it grew between the two calls.
    if (objects.size() > bytes / sizeof(uint32_t)) objects.resize(bytes / sizeof(uint32_t));

    // The owner's bundle is looked up once for all processes.
    const auto ownerBundle = processes.applicationBundlePath ? processes.applicationBundlePath(ownerPID) : std::nullopt;

    std::set<std::string> names;
    for (const uint32_t object : objects) {
        uint32_t running = 0;
        if (!checked(audio.processIsRunningInput(object, running)) || running == 0) continue;
        int32_t pid = 0;
        if (!checked(audio.processPID(object, pid))) continue;
        // The owner and this helper are never reported.
        if (pid == ownerPID || pid == processes.ownPID) continue;

        // The helper test needs both callbacks and positive pids. The trailing "/" keeps a bundle
        // "/A/Foo.app" from matching "/A/Foo.app2/x".
        if (ownerBundle && processes.executablePath && pid > 0 && ownerPID > 0) {
            const auto path = processes.executablePath(pid);
            if (path && repairUTF8(*path).starts_with(*ownerBundle + "/") && descendsFrom(pid, ownerPID, processes)) {
                continue;  // one of the main process's own helpers
            }
        }

        auto name = processes.applicationName ? processes.applicationName(pid) : std::nullopt;
        // A nameless process is reported as, for example, "PID 123".
        if (!name || name->empty()) name = "PID " + std::to_string(pid);
        // The set removes duplicates after trimming, so two processes of one application appear
        // once.
        names.insert(protocolName(*name));
    }

    std::vector<std::string> sorted(names.begin(), names.end());
    // std::set orders names byte-wise, so the first 256 in that order are kept.
    if (sorted.size() > maximumNames) sorted.resize(maximumNames);
    return sorted;
}

// Each lambda holds its own shared_ptr to `applications`, keeping it alive for as long as a copy
// of the callbacks exists.
Processes systemProcesses(std::shared_ptr<const Applications> applications) {
    Processes processes;
    processes.applicationName = [applications](pid_t pid) -> std::optional<std::string> {
        const auto application = applications->runningApplication(pid);
        if (!application) return std::nullopt;
        return application->localizedName;
    };
    processes.applicationBundlePath = [applications](pid_t pid) -> std::optional<std::string> {
        // The workspace knows where an application is installed by its bundle id.
        const auto application = applications->runningApplication(pid);
        if (!application || !application->bundleIdentifier) return std::nullopt;
        const auto url = applications->urlForApplication(*application->bundleIdentifier);
        if (!url) return std::nullopt;
        std::string path = url->starts_with("file://") ? url->substr(7) : *url;
        while (path.size() > 1 && path.ends_with("/")) path.pop_back();
        std::error_code error;
        const auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(path), error);
        // weakly_canonical resolves symbolic links in the part of the path that exists. If it
        // fails, the unresolved path is used.
        return error ? path : resolved.string();
    };
    processes.executablePath = [](pid_t pid) { return processExecutablePath(pid); };
    processes.processParent = [](pid_t pid) -> std::optional<ProcessParent> {
        const auto parent = parentProcessID(pid);
        if (!parent) return std::nullopt;
        return ProcessParent{pid, *parent};
    };
    // Read once: the pid of this process.
    processes.ownPID = applications->currentProcessIdentifier();
    return processes;
}

}  // namespace norvel2::MicrophoneSituation
