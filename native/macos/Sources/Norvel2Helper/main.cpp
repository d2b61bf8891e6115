#include "Norvel2Helper/SystemHelperMain.h"

int main(int argc, char** argv) { return norvel2::runSystemHelper(argc, argv); }
