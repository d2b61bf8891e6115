/*
 * Hooks SIGUSR1 through a SignalPipe bound to the given run loop, so the handler's three-second
 * sleep stalls that loop's thread; dropping the returned pipe removes the hook.
 */
#include "Norvel2Helper/TestMainBlock.h"

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Dispatch/Clock.h"

namespace norvel2 {

std::unique_ptr<SignalPipe> installTestMainBlock(RunLoop& mainLoop) {
    return std::make_unique<SignalPipe>(mainLoop, std::initializer_list<int>{SIGUSR1}, [](int) {
        // Both timestamps are read right around the sleep, so the gap between the two lines is the
        // length of the block.
        writeDiagnosticLine("TEST_HELPER_MAIN_BLOCK:started:" + std::to_string(continuousTimeNanoseconds()));
        std::this_thread::sleep_for(std::chrono::seconds(3));  // the block itself is what the test wants
        writeDiagnosticLine("TEST_HELPER_MAIN_BLOCK:ended:" + std::to_string(continuousTimeNanoseconds()));
    });
}

}  // namespace norvel2
