#pragma once

// Test mode only: each SIGUSR1 blocks the main thread for three seconds between two lines on
// standard error that carry the continuous clock (time asleep included), so a test can show
// what the reader thread does while the main thread is stuck.

#include <memory>

#include "Norvel2Platform/Dispatch/RunLoop.h"
#include "Norvel2Platform/Process/SignalPipe.h"

namespace norvel2 {

// Keep the returned object for as long as the hook should stay installed.
std::unique_ptr<SignalPipe> installTestMainBlock(RunLoop& mainLoop);

}  // namespace norvel2
