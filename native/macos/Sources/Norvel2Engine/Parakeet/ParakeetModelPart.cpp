/*
 * Checks that a model part file exists and is readable before handing back its path with the
 * requested compute units.
 */
#include "Norvel2Engine/Parakeet/ParakeetModelPart.h"

#include <unistd.h>

namespace norvel2 {

ModelPart loadModelPart(const std::filesystem::path& url, ComputeUnits computeUnits) {
    std::error_code error;
    // A failed status lookup counts as a missing part instead of throwing a filesystem error.
    const auto status = std::filesystem::status(url, error);
    if (error || !std::filesystem::exists(status))
        throw TransducerError("model part missing: " + url.filename().string());
    if (::access(url.c_str(), R_OK) != 0) throw TransducerError("model part not readable: " + url.filename().string());
    return ModelPart{url, computeUnits};
}

}  // namespace norvel2
