#include "Norvel2Helper/SystemHelperMain.h"

#include "Norvel2Platform/Diagnostics/Diagnostics.h"

namespace norvel2 {

int runSystemHelper(int, char**) {
    // Until the host stands, every command line is refused the way a bad one is.
    writeDiagnosticLine("INVALID_ARGUMENTS");
    return 64;
}

}  // namespace norvel2
