/*
 * Builds the fixtures for the inference helper's process tests: profile folders with recordings,
 * generated Whisper models, silent recordings, and a started helper that gets the profile's audio
 * folder and an owner pid as its arguments. Models and silent recordings are made once per test
 * program through function-local statics. Model files are also shared between processes through a
 * folder in the system's temporary directory.
 */
#include "InferenceTestSupport.h"

#include <unistd.h>

#include <cmath>
#include <fstream>

#include "Norvel2Platform/Process/UUID.h"
#include "TestModels/TestModelKey.h"
#include "TestModels/WhisperTestModel.h"
#include "WaveHeader.h"

namespace norvel2::test {

namespace {

// Little-endian, low byte first: 0x1234 is written as 0x34 then 0x12.
void put16(std::ofstream& out, uint16_t v) { out.put(static_cast<char>(v & 0xff)).put(static_cast<char>(v >> 8)); }

// Generated models are shared by the test processes of one machine, of every checkout and build:
// each is named after the generator's sources and its options, so a build never reads a model
// another generator wrote, and is written under a temporary name and renamed into place, so a
// reader never sees half a file.
std::filesystem::path sharedModel(const std::string& name, const WhisperModelOptions& options) {
    const auto folder = std::filesystem::temp_directory_path() / "norvel2-test-models";
    std::filesystem::create_directories(folder);
    const auto path = folder / (name + "-" + whisperModelKey(options) + ".bin");
    if (!std::filesystem::exists(path)) {
        // The pid in the temporary name keeps two processes generating the same model at once from
        // writing into one file; the rename then puts a whole file in place.
        const auto partial = folder / (name + "." + std::to_string(::getpid()) + ".partial");
        writeWhisperModel(partial, options);
        std::filesystem::rename(partial, path);
    }
    return path;
}

}  // namespace

ProfileFolder::ProfileFolder() { std::filesystem::create_directories(audio()); }

std::filesystem::path ProfileFolder::writeRecording(const std::string& sessionID, std::size_t samples) {
    const auto folder = audio() / sessionID;
    std::filesystem::create_directories(folder);
    const auto path = folder / "audio.wav";
    std::ofstream out(path, std::ios::binary);
    // The data size is two bytes per 16-bit sample.
    out << pcmWaveHeader(static_cast<uint32_t>(samples * 2));
    for (std::size_t i = 0; i < samples; ++i) {
        // A 440 Hz tone sampled at 16000 Hz, with a peak of 3000 out of 32767. Casting to int16_t
        // and then to uint16_t keeps the two's-complement bits of negative values for put16.
        const double value = 3000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0);
        put16(out, static_cast<uint16_t>(static_cast<int16_t>(value)));
    }
    return path;
}

std::string newSessionID() { return makeUUIDString(); }

const std::filesystem::path& tinyWhisperModel() {
    // Initialised on the first call only, so each test program looks up or generates the model
    // once.
    static const std::filesystem::path path = sharedModel("whisper-tiny", WhisperModelOptions{});
    return path;
}

const std::filesystem::path& silentWhisperModel() {
    static const std::filesystem::path path =
        sharedModel("whisper-silent", WhisperModelOptions{.behaviour = WhisperBehaviour::silent});
    return path;
}

std::filesystem::path silentRecording(std::size_t samples) {
    // Static, so the folder lasts until the program exits and keeps each size's file for later
    // calls.
    static TemporaryFolder folder("recordings");
    const auto path = folder / ("silence-" + std::to_string(samples) + ".wav");
    if (!std::filesystem::exists(path)) {
        std::ofstream(path, std::ios::binary) << pcmWaveHeader(static_cast<uint32_t>(samples * 2));
        // Extending past the header (taken as 44 bytes) leaves zero bytes without writing them.
        // For example, 16000 samples give 44 + 32000 = 32044 bytes.
        std::filesystem::resize_file(path, 44 + samples * 2);
    }
    return path;
}

std::filesystem::path ProfileFolder::linkRecording(const std::string& sessionID,
                                                   const std::filesystem::path& recording) {
    const auto folder = audio() / sessionID;
    std::filesystem::create_directories(folder);
    // Throws when the session already has an audio.wav.
    std::filesystem::create_hard_link(recording, folder / "audio.wav");
    return folder / "audio.wav";
}

const std::filesystem::path& productionWhisperModel() {
    static const std::filesystem::path path = sharedModel("whisper-base", WhisperModelOptions::production());
    return path;
}

std::string inferenceProgram() { return NORVEL2_INFERENCE_PATH; }

uint64_t bytesRead(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    // Reads alternating "key: value" pairs and returns 0 when the file cannot be read or has no
    // rchar entry.
    while (in >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

HelperProcess startHelper(const ProfileFolder& folder, std::vector<std::string> environment) {
    return startHelper(folder, {.environment = std::move(environment)}, ::getpid());
}

HelperProcess startHelper(const ProfileFolder& folder, HelperProcess::Options options, pid_t owner) {
    // Replaces any arguments the caller put in `options`.
    options.arguments = {folder.audio().string(), std::to_string(owner)};
    return HelperProcess(inferenceProgram(), std::move(options));
}

std::string languageModelScript(const ProfileFolder& folder, const nlohmann::json& script) {
    const auto path = folder.profile() / "language-model.json";
    std::ofstream(path) << script.dump();
    // The returned NAME=value entry is meant for the helper's environment list.
    return "NORVEL2_TEST_LANGUAGE_MODEL=" + path.string();
}

}  // namespace norvel2::test
