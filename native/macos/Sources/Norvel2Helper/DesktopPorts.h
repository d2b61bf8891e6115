#pragma once

// The host's platform readers on the simulated desktop this OS runs the helper on.

#include <memory>

#include "Norvel2Helper/SystemPorts.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"

namespace norvel2 {

// The pieces not built on the desktop yet stay the unavailable stand-ins.
SystemPorts desktopSystemPorts(const std::shared_ptr<SimulatedDesktop>& desktop);

}  // namespace norvel2
