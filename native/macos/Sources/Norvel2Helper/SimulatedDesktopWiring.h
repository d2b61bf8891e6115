#pragma once

// The system helper's pieces on the simulated desktop this OS runs the helper on: the hotkey
// tap, the capture engine and the paste service, what the host reads of the system, the
// target registry's platform, the context readers, the output volume and browser access, all
// on one desktop. Everything `main` hands the host about the desktop is made here; a piece
// not built on the desktop yet stays its unavailable stand-in.

#include <memory>

#include "Norvel2Helper/TypedSystemHost.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Dispatch/RunLoop.h"

namespace norvel2 {

// Fills the desktop's part of the host's options. The paste service's waits run `mainLoop`.
void wireSimulatedDesktop(TypedSystemHost::Options& options, const std::shared_ptr<SimulatedDesktop>& desktop,
                          RunLoop& mainLoop);

}  // namespace norvel2
