#pragma once

// How both helpers begin. `runHelper` is each helper's whole main: it first puts right what the
// parent may have left (before anything opens a descriptor), then runs the helper's own start
// and run under one guard, so a start that cannot get what it needs (a thread, memory, a
// descriptor) writes "HELPER_START_FAILED" and exits with `startFailureStatus`, never by an abort.
//
// What the parent may have left, and what the start does about it:
// - descriptors 0 to 2 closed: each is opened on /dev/null, so no descriptor the helper opens
//   later (a pipe, a socket) takes a standard stream's number and gets frames or lines;
// - the signals a helper ends on blocked in the inherited mask: they are unblocked (the system
//   helper takes them through its end; the inference helper keeps their dispositions);
// - SIGPIPE: ignored, so a reader that went away is a failed write, not a dead helper;
// - a non-blocking standard input: read as it is (FrameReader waits for input), its flags left
//   alone, since the parent shares that description.
//
// Then diagnostic lines go through their queue (its thread made here), and `body` runs.

#include <functional>

namespace norvel2 {

class ExitPath;

inline constexpr int startFailureStatus = 71;
inline constexpr const char* startFailureLine = "HELPER_START_FAILED";

// Never returns by an exception. `body` returns the status of an early refusal (a command line
// it does not take, a start that failed before its end exists); a helper that runs ends through
// its ExitPath instead.
int runHelper(int argc, char** argv, int (*body)(int argc, char** argv)) noexcept;

// Runs the part of a helper's start that comes once its end exists. A failure there ends the
// helper through that end, with the start's line and status, so what the start has made is
// stopped and given back as at any end. Does not return after a failure.
void startThroughEnd(ExitPath& end, const std::function<void()>& start) noexcept;

// The standard descriptors and signals as above; called by runHelper, exposed for tests.
// False when a closed standard descriptor could not be opened.
bool repairInheritedProcessState() noexcept;

}  // namespace norvel2
