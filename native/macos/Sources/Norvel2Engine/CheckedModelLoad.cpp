/*
 * The constructor runs the checked load's first stage. It opens the file, runs the kind's
 * structure check, derives the load's memory need and weighs it against the current ceiling,
 * turning each failure into a ModelLoadError. The two throwing helpers give the tooLarge and
 * refused wordings used here and by load().
 */
#include "Norvel2Engine/CheckedModelLoad.h"

#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Process/MemoryCeiling.h"

namespace norvel2 {

CheckedModelLoad::CheckedModelLoad(const std::filesystem::path& file, ModelStructureCheck check,
                                   std::uint64_t maximumBytes, const MemoryCeilingSources& memory,
                                   const ModelLoadNeed& loadNeed)
    : path_(file), memory_(memory) {
    // First: even the structure check asks ggml about its types.
    silenceSpeechLibraryLogs();
    try {
        // Open failures, including EFBIG for an oversized file, become unreadable errors carrying
        // the system's message.
        file_.emplace(file, maximumBytes);
    } catch (const std::filesystem::filesystem_error& error) {
        throw ModelLoadError(ModelLoadError::Reason::unreadable, file, "unreadable (" + error.code().message() + ")");
    }
    ModelStructureReader reader(*file_);
    if (const std::string problem = check(reader); !problem.empty()) {
        throw ModelLoadError(ModelLoadError::Reason::damaged, file, "damaged (" + problem + ")");
    }
    const std::uint64_t weights = reader.skippedBytes();
    // The bytes the check skipped count as the weights; without a loadNeed, both fields of the
    // need are that byte count.
    need_.load = loadNeed ? loadNeed(*file_, weights) : MemoryNeed{weights, weights};
    if (const auto shortage = currentMemoryCeiling(memory_.cgroups, memory_.meminfo).shortage(need_.load)) {
        shortOfMemory(*shortage);
    }
}

void CheckedModelLoad::shortOfMemory(const MemoryShortage& shortage) const {
    // The diagnostic line is written before the throw, with the path passed through
    // diagnosticLineText and placed last.
    writeDiagnosticLine("MODEL_MEMORY_SHORT:" + shortage.lineFields() + ":" + diagnosticLineText(path_.string()));
    throw ModelLoadError(ModelLoadError::Reason::tooLarge, path_,
                         "too large (needs " + std::to_string(shortage.needMiB()) + " MiB, " +
                             std::string(memoryBoundName(shortage.bound)) + " leaves " +
                             std::to_string(shortage.canBeHadMiB()) + " MiB)");
}

void CheckedModelLoad::refused(const std::string& why) const {
    throw ModelLoadError(ModelLoadError::Reason::refused, path_,
                         why.empty() ? "refused by the library" : "refused by the library (" + why + ")");
}

}  // namespace norvel2
