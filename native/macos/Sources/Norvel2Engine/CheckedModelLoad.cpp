#include "Norvel2Engine/CheckedModelLoad.h"

#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Platform/Process/MemoryCeiling.h"

namespace norvel2 {

namespace {

// Rounded the way that keeps the refusal visible: what is needed up, what can be had down.
std::string mebibytesUp(std::uint64_t bytes) {
    return std::to_string(bytes / (1u << 20) + (bytes % (1u << 20) != 0)) + " MiB";
}
std::string mebibytesDown(std::uint64_t bytes) { return std::to_string(bytes / (1u << 20)) + " MiB"; }

}  // namespace

CheckedModelLoad::CheckedModelLoad(const std::filesystem::path& file, ModelStructureCheck check,
                                   std::uint64_t maximumBytes, const CgroupSources& cgroups)
    : path_(file) {
    // First: even the structure check asks ggml about its types.
    silenceSpeechLibraryLogs();
    try {
        file_.emplace(file, maximumBytes);
    } catch (const std::filesystem::filesystem_error& error) {
        throw ModelLoadError(ModelLoadError::Reason::unreadable, file, "unreadable (" + error.code().message() + ")");
    }
    ModelStructureReader reader(*file_);
    if (const std::string problem = check(reader); !problem.empty()) {
        throw ModelLoadError(ModelLoadError::Reason::damaged, file, "damaged (" + problem + ")");
    }
    const std::uint64_t needed = reader.skippedBytes();
    if (const std::uint64_t ceiling = currentMemoryCeiling(cgroups).lowest(); needed > ceiling) {
        throw ModelLoadError(
            ModelLoadError::Reason::tooLarge, file,
            "too large (needs " + mebibytesUp(needed) + ", the process can get " + mebibytesDown(ceiling) + ")");
    }
}

void CheckedModelLoad::refused(const std::string& why) const {
    throw ModelLoadError(ModelLoadError::Reason::refused, path_,
                         why.empty() ? "refused by the library" : "refused by the library (" + why + ")");
}

}  // namespace norvel2
