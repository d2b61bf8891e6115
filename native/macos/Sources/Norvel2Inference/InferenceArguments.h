#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel2 {

// The inference helper's command line: `Norvel2Inference <audio folder> <main process id>`.
struct InferenceArguments {
    std::filesystem::path directory;
    pid_t mainProcessID = 0;
};

// A signed 32-bit decimal: an optional sign, then digits only, within range.
std::optional<int32_t> parseSignedDecimal32(std::string_view text);

// `arguments` includes the program name. None when the count is not exactly three or the
// process id is not a decimal of at least 2.
std::optional<InferenceArguments> parseInferenceArguments(const std::vector<std::string>& arguments);

// The profile folder: the parent of an audio folder named exactly "audio", else the folder itself.
std::filesystem::path profileFolder(const std::filesystem::path& directory);

// A local uptime in the main process's clock, main + (now - peer), or none when the result
// does not fit in 64 bits or needs more than the 19 digits a wire time may have.
std::optional<uint64_t> mainClockTime(uint64_t anchorMain, uint64_t anchorPeer, uint64_t now);

}  // namespace norvel2
