/*
 * Reads the helper's command line and finds the profile folder that holds an audio folder.
 */
#include "Norvel2Inference/InferenceArguments.h"

namespace norvel2 {

std::optional<InferenceArguments> parseInferenceArguments(const std::vector<std::string>& arguments) {
    if (arguments.size() != 3) return std::nullopt;
    const auto pid = parseProcessID(arguments[2]);
    if (!pid) return std::nullopt;
    return InferenceArguments{std::filesystem::path(arguments[1]), *pid};
}

std::filesystem::path profileFolder(const std::filesystem::path& directory) {
    // "audio/" names the same folder as "audio".
    std::filesystem::path folder = directory;
    // Example: "/p/audio/" has an empty filename, so it becomes "/p/audio" and yields "/p";
    // "/p/other" is returned unchanged.
    if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
    if (folder.filename() == "audio") return folder.parent_path();
    return directory;
}

}  // namespace norvel2
