#pragma once

// The context readers, the output volume and browser access of the helper, on the simulated
// desktop this OS runs the helper on.

#include <memory>

#include "Norvel2Helper/BrowserAccessRequests.h"
#include "Norvel2Helper/ContextRequests.h"
#include "Norvel2Helper/VolumeRequests.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2System/Browser/BrowserPlatform.h"
#include "Norvel2System/Screen/ScreenContext.h"

namespace norvel2 {

// One for the helper: every automation script to a browser, from page reads and from access
// changes alike, runs on its one script queue.
std::shared_ptr<BrowserPlatform> desktopBrowserPlatform(const std::shared_ptr<SimulatedDesktop>& desktop);
ScreenContextPlatform desktopScreenPlatform(const std::shared_ptr<SimulatedDesktop>& desktop);

// The four slower context reads, Screen Recording and the front application; the target
// registry and the name tagger are the caller's.
void addDesktopContextReaders(ContextRequests::Readers& readers, const std::shared_ptr<SimulatedDesktop>& desktop,
                              std::shared_ptr<BrowserPlatform> browser);

// The volume scripts through the desktop's automation, one runner for the life of the helper.
VolumeRequests::Volume desktopOutputVolume(const std::shared_ptr<SimulatedDesktop>& desktop);

BrowserAccessRequests::Browsers desktopBrowserAccess(std::shared_ptr<BrowserPlatform> browser);

}  // namespace norvel2
