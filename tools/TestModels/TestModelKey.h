// Names for generated models kept between runs. Include as "TestModels/TestModelKey.h".
//
// A model written by one build and read by another (a shared cache folder, another checkout)
// must come from the same generator and the same options, or a test reads a model its own
// generator would not write. The key changes with either.
#pragma once

#include "TestModels/WhisperTestModel.h"

#include <string>

namespace norvel2 {

// A digest of the generator's own sources, taken when it is built (16 hex digits).
std::string testModelGeneratorVersion();

// A digest of the generator version and every option (16 hex digits), for a file name.
std::string whisperModelKey(const WhisperModelOptions& options);

}  // namespace norvel2
