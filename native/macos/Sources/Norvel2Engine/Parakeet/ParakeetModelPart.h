#pragma once

#include "Norvel2Engine/Parakeet/TransducerRecognizer.h"

namespace norvel2 {

// Loads one compiled model part. The runtime here keeps its weights in one file of the
// model folder, so loading a part checks that the part is present and readable.
ModelPart loadModelPart(const std::filesystem::path& url, ComputeUnits computeUnits);

}  // namespace norvel2
