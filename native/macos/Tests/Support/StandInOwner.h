#pragma once

// A process that stands in for a helper's main process, so a test can let it die: the helper
// watches it as its owner and ends once it has gone.

#include <sys/types.h>

namespace norvel2::test {

class StandInOwner {
public:
    // A sleeping program of its own, not a fork of the test: should the test die first, it
    // still ends by itself.
    StandInOwner();
    ~StandInOwner() { end(); }

    StandInOwner(const StandInOwner&) = delete;
    StandInOwner& operator=(const StandInOwner&) = delete;

    // -1 when it could not be started.
    pid_t pid() const { return pid_; }
    // Killed and reaped, so the helper's liveness check no longer finds it.
    void end();

private:
    pid_t pid_ = -1;
};

}  // namespace norvel2::test
