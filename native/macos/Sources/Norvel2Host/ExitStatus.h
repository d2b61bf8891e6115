#pragma once

// Every exit status either helper ends with, each with what it tells the process that started
// it. The line written just before says more; the README lists the same table.

namespace norvel2 {

struct ExitStatus {
    // "Shutdown", the end of input or the owner gone: an orderly end.
    static constexpr int orderly = 0;
    // A command line or test set-up the helper does not take ("INVALID_ARGUMENTS",
    // "INVALID_TEST_TARGET", a refused test desktop).
    static constexpr int invalidArguments = 64;
    // The helper cannot go on: a frame it cannot build or write ("FRAME_WRITE_FAILED",
    // "TYPED_FRAME_WRITE_FAILED"), or a failure that escaped one of its threads
    // ("UNCAUGHT_ERROR:<thread>:<what>").
    static constexpr int internalFailure = 70;
    // The start could not get what it needs (a thread, memory, a descriptor) before "hello":
    // "HELPER_START_FAILED".
    static constexpr int startFailed = 71;
    // The inference helper's input broke (a read error, an over-long frame, a frame that is not
    // UTF-8): "INVALID_FRAME".
    static constexpr int invalidInput = 78;
    // The system helper's hotkey tap gave up (its failure text, "tap_storm").
    static constexpr int hotkeyTapFailed = 86;
};

}  // namespace norvel2
