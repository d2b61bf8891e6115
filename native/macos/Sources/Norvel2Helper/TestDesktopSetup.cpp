/*
 * Prepares the simulated desktop from three environment variables before the helper serves:
 * applications to stage, a pasteboard record file and the control socket path. prepare stages
 * applications, then checks that the record and control paths are free, and only then creates the
 * record, so a refusal leaves no file behind. A refusal becomes a one-line
 * "TEST_DESKTOP_SETUP_FAILED" diagnostic, while resource shortages are rethrown. controlRefused
 * undoes the record when the later socket creation fails.
 */
#include "Norvel2Helper/TestDesktopSetup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Norvel2Contract/JSONCoding.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "Norvel2Helper/TestDesktopPasteCommands.h"
#include "Norvel2Host/HelperStart.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"
#include "Norvel2Platform/Process/BoundedFile.h"

namespace norvel2 {

namespace {

// An empty value counts as unset, the same as a missing variable.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// Control characters become spaces so the diagnostic stays one line; "bad\njson" becomes "bad
// json".
std::string setupFailure(const char* variable, std::string why) {
    for (char& c : why) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return std::string("TEST_DESKTOP_SETUP_FAILED:") + variable + ":" + why;
}

// A refusal of the path a variable gave names it, so the line says which file or folder to mend.
std::string pathRefused(const char* variable, const std::exception& error, const std::string& path) {
    return setupFailure(variable, std::string(error.what()) + ": " + path);
}

// Its refusals name the path, as the file's own ones do.
void stageApplications(SimulatedDesktop& desktop, const std::string& path) {
    // Read outside the try: its own errors already name the path, and wrapping them would append
    // the path a second time.
    const auto bytes = readBoundedFile(path, maximumTestDesktopApplicationsBytes, "applications file");
    try {
        const auto list = parseJSONText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!list.is_array()) throw std::invalid_argument("not a list of applications");
        for (const auto& application : list) stageApplication(desktop, application);
    } catch (const std::exception& error) {
        // Shortages pass through unchanged, while parse or staging errors are rethrown with the
        // path appended.
        if (isResourceShortage(error)) throw;
        throw std::invalid_argument(std::string(error.what()) + ": " + path);
    }
}

// Throws, as making a file at `path` would, when something is there already or its folder
// takes no new entry; nothing is made.
void requireFreePath(const std::string& path, const char* what) {
    // lstat, so even a dangling symbolic link counts as taken. Any errno besides ENOENT is a
    // refusal of its own.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) throw std::system_error(EEXIST, std::generic_category(), what);
    if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), what);
    auto folder = std::filesystem::path(path).parent_path();
    // A bare file name like "rec.jsonl" has no parent, so the current folder is checked.
    if (folder.empty()) folder = ".";
    if (::stat(folder.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), what);
    if (!S_ISDIR(info.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), what);
    // Creating an entry needs both write and search permission on the folder.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// The environment is read once here; later changes to it do not reach prepare.
TestDesktopSetup::TestDesktopSetup()
    : applicationsPath_(environmentValue(testDesktopApplicationsVariable)),
      recordPath_(environmentValue(testPasteboardRecordVariable)),
      controlPath_(environmentValue(testDesktopControlVariable)) {}

std::optional<std::string> TestDesktopSetup::prepare(SimulatedDesktop& desktop) {
    // Set before any staging, whatever the variables say.
    desktop.componentRef<SimulatedPasteboard>().setKeepsProvidedData(true);
    if (applicationsPath_) {
        try {
            stageApplications(desktop, *applicationsPath_);
        } catch (const std::exception& error) {
            if (isResourceShortage(error)) throw;
            return setupFailure(testDesktopApplicationsVariable, error.what());
        }
    }
    // Only checked here; the record is created at the end, after the control path has also passed.
    if (recordPath_) {
        try {
            requireFreePath(*recordPath_, "pasteboard record");
        } catch (const std::exception& error) {
            if (isResourceShortage(error)) throw;
            return pathRefused(testPasteboardRecordVariable, error, *recordPath_);
        }
    }
    if (controlPath_) {
        try {
            TestDesktopControl::checkSocketPath(*controlPath_);
            requireFreePath(*controlPath_, "control socket");
        } catch (const std::exception& error) {
            if (isResourceShortage(error)) throw;
            return pathRefused(testDesktopControlVariable, error, *controlPath_);
        }
    }
    if (recordPath_) {
        try {
            // Creating the record is the last step, so every earlier refusal returns with no file
            // made. recordStarted_ marks that controlRefused owns a file to remove.
            desktop.componentRef<SimulatedPasteboard>().recordChangesTo(*recordPath_);
            recordStarted_ = true;
        } catch (const std::exception& error) {
            if (isResourceShortage(error)) throw;
            return pathRefused(testPasteboardRecordVariable, error, *recordPath_);
        }
    }
    return std::nullopt;
}

// Requires controlPath_ to be set, since it is dereferenced for the message. The record is
// unlinked before a shortage is rethrown, so even that path leaves the file removed.
std::string TestDesktopSetup::controlRefused(const std::exception& error) {
    // Made with O_EXCL a moment ago, so the path is ours to free for the next start.
    if (recordStarted_) ::unlink(recordPath_->c_str());
    if (isResourceShortage(error)) throw;
    return pathRefused(testDesktopControlVariable, error, *controlPath_);
}

}  // namespace norvel2
