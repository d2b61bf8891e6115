#pragma once

// How both helpers begin. `runHelper` is each helper's whole main: it first puts right what the
// parent may have left (before anything opens a descriptor), then runs the helper's own start
// and run under one guard, so a start that cannot get what it needs (a thread, memory, a
// descriptor) writes "HELPER_START_FAILED" and exits with ExitStatus::startFailed, never by an
// abort.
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
// Then diagnostic lines go through their queue (its thread comes with the first line), and
// `body` runs. The helper makes its one end with `makeHelperEnd` and wires it; its start ends
// with `startThroughEnd`. A refusal of what the helper was given (its command line, a test
// set-up it does not take) returns its status from `main`, also once the end exists: nothing of
// the helper's runs yet that an end would stop. A start that fails (a failure leaves `body` or
// the start handed to `startThroughEnd`) ends through the end once it exists, so what the start
// has made is stopped and given back as at any end; before, `main` returns
// ExitStatus::startFailed.
//
// A failure that escapes the body of any thread of the process (std::terminate, set here once)
// is noted as "UNCAUGHT_ERROR:<thread>:<what>" and asks the helper's end for
// ExitStatus::internalFailure; the failing thread waits there, so the give-back still comes
// first. Before the end exists it is the start's refusal. On the end's own thread, which has no
// one left to end the process, the process ends at once with that line and status. Only the
// speech library's own abort stays an abort.

#include <exception>
#include <functional>
#include <memory>

#include "Norvel2Host/ExitPath.h"

namespace norvel2 {

inline constexpr const char* startFailureLine = "HELPER_START_FAILED";

// Never returns by an exception. `body` returns the status of an early refusal (a command line
// it does not take, a start that failed before its end exists); a helper that runs ends through
// its end instead.
int runHelper(int argc, char** argv, int (*body)(int argc, char** argv)) noexcept;

// The helper's one end (ExitPath::make), from now on also the end of a failed start and of a
// failed thread. Once per process; it lives as long as the process.
std::shared_ptr<ExitPath> makeHelperEnd(ExitPath::Options options);

// True for a failure that says the process could not get a thread, memory or a descriptor: a
// start that meets one is refused with ExitStatus::startFailed, whichever step met it, not
// taken for a refused set-up.
bool isResourceShortage(const std::exception& error) noexcept;

// The last part of a helper's start, on the thread that wired the end; the end is wired once
// it returns, so an end asked for meanwhile runs then. A failure ends the helper through its end
// with the start's line and status, right here, so the objects the end was handed (the writer)
// still live while it runs; it does not return then.
void startThroughEnd(ExitPath& end, const std::function<void()>& start) noexcept;

}  // namespace norvel2
