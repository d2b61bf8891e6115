#include "Norvel2Helper/SystemHelperMain.h"
#include "Norvel2Host/HelperStart.h"

// Runs the system helper through the shared helper start and exits with the status that start
// returns.
int main(int argc, char** argv) { return norvel2::runHelper(argc, argv, norvel2::runSystemHelper); }
