#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Norvel2Host/DecimalArguments.h"

namespace norvel2 {

// The inference helper's command line: `Norvel2Inference <audio folder> <main process id>`.
struct InferenceArguments {
    std::filesystem::path directory;
    pid_t mainProcessID = 0;
};

// `arguments` includes the program name. None when the count is not exactly three or the
// process id is not a decimal of at least 2.
std::optional<InferenceArguments> parseInferenceArguments(const std::vector<std::string>& arguments);

// The profile folder: the parent of an audio folder named exactly "audio", else the folder itself.
std::filesystem::path profileFolder(const std::filesystem::path& directory);

}  // namespace norvel2
