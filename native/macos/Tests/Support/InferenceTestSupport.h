#pragma once

// Folders, recordings and models for the inference helper's process tests.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HelperProcess.h"
#include "TemporaryFolder.h"

namespace norvel2::test {

// A fresh profile folder with an "audio" folder inside, removed at the end.
class ProfileFolder {
public:
    ProfileFolder();
    const std::filesystem::path& profile() const { return profile_.path(); }
    std::filesystem::path audio() const { return profile_ / "audio"; }

    // Writes <audio>/<sessionID>/audio.wav with `samples` 16-bit samples of a quiet tone.
    std::filesystem::path writeRecording(const std::string& sessionID, std::size_t samples);
    // Links `recording` (a hard link, as the helper follows none) as <audio>/<sessionID>/audio.wav.
    std::filesystem::path linkRecording(const std::string& sessionID, const std::filesystem::path& recording);

private:
    TemporaryFolder profile_{"inference"};
};

std::string newSessionID();

// A tiny generated Whisper model, written once per test program.
const std::filesystem::path& tinyWhisperModel();
// A tiny generated Whisper model whose every decode ends at once (each transcription is empty):
// long recordings take little time to decode.
const std::filesystem::path& silentWhisperModel();
// A recording of `samples` silent samples, written once per test program and size: its samples
// are a hole in the file, so an hour takes no disk and no time to write. Link it into a session.
std::filesystem::path silentRecording(std::size_t samples);
// A base-size generated Whisper model: slow enough that a transcription is still running
// when a test cancels it.
const std::filesystem::path& productionWhisperModel();

std::string inferenceProgram();

// Bytes the process has read so far, from its I/O counters.
uint64_t bytesRead(pid_t pid);

// Starts the helper for `folder` with this test process as its main process.
HelperProcess startHelper(const ProfileFolder& folder, std::vector<std::string> environment = {});
// The same with `owner` as its main process and the stream options of `options` (the arguments
// are set here).
HelperProcess startHelper(const ProfileFolder& folder, HelperProcess::Options options, pid_t owner);

// Writes `script` for the test language model into the profile; the environment entry that
// hands it to the helper.
std::string languageModelScript(const ProfileFolder& folder, const nlohmann::json& script);

}  // namespace norvel2::test
