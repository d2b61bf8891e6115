#pragma once

// The host's platform readers on the simulated desktop this OS runs the helper on.

#include <memory>

#include "Norvel2Helper/SystemPorts.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Dispatch/RunLoop.h"
#include "Norvel2System/Targets/TargetPlatform.h"

namespace norvel2 {

// The hotkey tap, the paste service (its waits run `mainLoop`) and the platform readers on the
// desktop; the pieces not built on it yet stay the unavailable stand-ins.
SystemPorts desktopSystemPorts(const std::shared_ptr<SimulatedDesktop>& desktop, RunLoop& mainLoop);

// What the target registry reads, from the same desktop.
TargetPlatform desktopTargetPlatform(const std::shared_ptr<SimulatedDesktop>& desktop);

}  // namespace norvel2
