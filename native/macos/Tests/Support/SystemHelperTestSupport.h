#pragma once

// Starting the system helper as its main process would.

#include <string>

namespace norvel2::testing {

// The built Norvel2Helper program.
std::string systemHelperProgram();

}  // namespace norvel2::testing
