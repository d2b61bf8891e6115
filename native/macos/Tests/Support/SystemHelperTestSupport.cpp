#include "SystemHelperTestSupport.h"

namespace norvel2::testing {

std::string systemHelperProgram() { return NORVEL2_HELPER_PATH; }

}  // namespace norvel2::testing
