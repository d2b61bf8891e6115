#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace norvel2 {

// Reads a recording the main process wrote as <directory>/<session UUID>/audio.wav: 16 kHz,
// mono, 16-bit PCM, nothing else. Returns one float in [-1, 1) per sample.
//
// Throws EngineError(invalidAudio) when the file lies anywhere else or breaks the layout, and
// the file system's error (std::filesystem::filesystem_error) unchanged when the file cannot
// be read. `path` may be relative to the working folder.
std::vector<float> readAudio(const std::string& path, const std::filesystem::path& directory);

// The layout checks and conversion alone, on a file's bytes.
std::vector<float> decodeRecording(const unsigned char* bytes, std::size_t length);

// True for the 36-character 8-4-4-4-12 hexadecimal form (either letter case).
bool isUUIDString(const std::string& text);

}  // namespace norvel2
