#pragma once

// The helper's one end for a test that runs a host in-process: the end is recorded instead of
// ending the test's process, and its line goes nowhere. Header-only, for the tests that link the
// host module (the support library does not).

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "Norvel2Host/ExitPath.h"

namespace norvel2::test {

// `recordStatus` gets the status a parent would read (the exit status, or 128 plus the signal),
// on the end's thread.
inline std::shared_ptr<ExitPath> recordingExitPath(RunLoop* mainLoop, std::shared_ptr<Clock> clock,
                                                   std::function<void(int status)> recordStatus) {
    return ExitPath::make({.mainLoop = mainLoop,
                           .clock = std::move(clock),
                           .bound = std::chrono::seconds(2),
                           .end = [recordStatus = std::move(recordStatus)](
                                      const ExitPath::Ending& ending) { recordStatus(ending.waitStatus()); },
                           .diagnostic = [](std::string_view) {},
                           .signals = {}});
}

}  // namespace norvel2::test
