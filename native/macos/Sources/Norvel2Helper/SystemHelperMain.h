#pragma once

// The system helper's whole run: command line, start, serve, stop; returns only a refusal's
// exit status, every other end is an exit of the host.

namespace norvel2 {

int runSystemHelper(int argc, char** argv);

}  // namespace norvel2
