#pragma once

// The system helper's whole run: command line, start, serve, stop; returns the exit status.

namespace norvel2 {

int runSystemHelper(int argc, char** argv);

}  // namespace norvel2
