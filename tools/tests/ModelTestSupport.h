/*
 * Shared test helpers: a temporary folder that deletes itself and everything in it, a repeatable
 * second of test audio, and reading and writing whole files as bytes.
 */
#pragma once

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvel2::testing {

// A fresh folder per test, removed afterwards.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "norvel2-models-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder. Throwing
        // on failure means no test runs without a folder.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        // Removal errors are swallowed so that the destructor never throws.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Copying is deleted so that two objects can never remove the same folder.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::filesystem::path file(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// One second of a 440 Hz tone with a little noise: audio that is neither silence nor clipped.
inline std::vector<float> oneSecondOfAudio() {
    // 16000 samples is one second at a 16 kHz sample rate.
    std::vector<float> samples(16000);
    // The fixed start value makes the noise, and so the audio, identical on every run.
    uint32_t noise = 12345;
    for (size_t i = 0; i < samples.size(); ++i) {
        // A linear congruential step. Unsigned arithmetic wraps it modulo 2^32.
        noise = noise * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 lie in [0, 1), so jitter lies in [-0.5, 0.5). Peaks stay
        // within 0.3 + 0.01 = 0.31.
        const float jitter = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
        samples[i] =
            0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0)) + 0.02f * jitter;
    }
    return samples;
}

inline std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that is missing or unreadable yields an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace norvel2::testing
