#pragma once

// Plays the main process: spawns a helper program with pipes on its standard streams and
// reads its frames and diagnostic lines under deadlines.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvel2::test {

using namespace std::chrono_literals;

class HelperProcess {
public:
    // What the helper's standard input is; the test keeps the other end to write frames.
    enum class StandardInput {
        pipe,
        // A pipe or a stream socket whose open file description has O_NONBLOCK set, as a parent
        // that shares a non-blocking descriptor with the helper leaves it.
        nonBlockingPipe,
        nonBlockingSocket,
    };

    struct Options {
        std::vector<std::string> arguments{};    // without the program name
        std::vector<std::string> environment{};  // extra NAME=value entries
        bool closedOutput = false;               // the helper's standard output has no reader from the start
        // The pipe of the helper's standard output starts full, so its first write blocks until
        // the test calls drainFiller().
        bool fullOutput = false;
        // The test keeps a way to fill the pipe of the helper's standard output later
        // (fillOutput), as a main process that stops reading would leave it.
        bool fillableOutput = false;
        // The pipe of the helper's standard error holds one page (4096 bytes), the least a pipe
        // can: a few lines fill it when nobody reads them.
        bool smallError = false;
        // The test keeps a way to fill the pipe of the helper's standard error later (fillError).
        bool fillableError = false;
        // The helper dumps no core when it dies of a signal whose default action does: a test
        // that sends one leaves no core file behind.
        bool noCoreDump = false;
        // The start conditions below are what a careless parent leaves; they are set in the
        // helper's process between fork and exec, so the program meets them from its first
        // instruction on (the dynamic loader included).
        // Signals blocked in the signal mask the helper inherits (otherwise none is).
        std::vector<int> blockedSignals{};
        StandardInput input = StandardInput::pipe;
        // Descriptors among 0 to 2 closed as the helper is executed. With 1 closed no frame can
        // be read (only standard error), with 0 closed nothing can be sent.
        std::vector<int> closedAtExec{};
        // The helper's address-space limit (RLIMIT_AS) in bytes; 0 for none.
        std::uint64_t addressSpaceCap = 0;
        // The helper's limit on threads (RLIMIT_NPROC); 0 for none. The kernel counts every
        // thread of every process of the helper's real user against it and ignores it for root,
        // so it means something only with `user` (or a test that does not run as root).
        std::uint64_t threadCap = 0;
        // The helper's limit on open descriptors (RLIMIT_NOFILE); 0 for none.
        std::uint64_t descriptorCap = 0;
        // The user the helper runs as, with the group of the same number and no supplementary
        // groups; none: the test's own. Only a test that runs as root can switch.
        std::optional<uid_t> user{};
    };

    explicit HelperProcess(const std::string& program, Options options);
    ~HelperProcess();

    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return pid_; }

    void sendRaw(const std::string& bytes);
    // As sendRaw, but gives up when the helper has taken not all of `bytes` within `timeout`
    // (it stopped reading its input) or has gone; true when everything was written.
    bool sendRawWithin(const std::string& bytes, std::chrono::milliseconds timeout);
    // Sends one frame; `requestID` and `instance` are filled into the envelope.
    void send(const std::string& instance, const std::string& type, nlohmann::json payload,
              std::optional<std::string> requestID = std::nullopt);
    void closeInput();
    // Closes the read end of the helper's standard output, as a main process that went away
    // would: the helper's next frame cannot be written. Frames not yet read are dropped.
    void closeOutput();

    // The next frame on standard output, or none when `timeout` passes or the stream ends.
    std::optional<nlohmann::json> nextFrame(std::chrono::milliseconds timeout = 10s);
    // Frames until one of `type` arrives (it included); none when the deadline passes first.
    std::optional<nlohmann::json> frameOfType(const std::string& type, std::chrono::milliseconds timeout = 10s,
                                              std::vector<nlohmann::json>* skipped = nullptr);
    // True once standard error has shown `line` as a whole line.
    bool waitForDiagnostic(const std::string& line, std::chrono::milliseconds timeout = 10s);
    // The first whole line on standard error that begins with `prefix`, or none when none has
    // come within `timeout`.
    std::optional<std::string> diagnosticStartingWith(const std::string& prefix,
                                                      std::chrono::milliseconds timeout = 10s);
    const std::string& diagnostics() const { return errText_; }
    const std::string& rawOutput() const { return outAll_; }

    // The exit status (or 128 + signal), or none when it has not ended within `timeout`.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
    // True once one of the helper's threads waits in a write to a full pipe (its standard
    // output, with `fullOutput` or after fillOutput).
    bool blockedWriting(std::chrono::milliseconds timeout = 10s) const;
    // The frame a thread of the helper waits to write to a full pipe, read from that blocked
    // write itself: it says which message waits, where blockedWriting only says that one does.
    // None while no thread waits so, or when what it writes is not one whole frame.
    std::optional<nlohmann::json> frameWaitingForRoom() const;
    // Stops the whole helper with SIGSTOP, as a debugger or a machine short of memory would, and
    // waits until every thread of it has stopped; false when it has ended or not stopped within
    // `timeout`. resume continues it (SIGCONT).
    bool stop(std::chrono::milliseconds timeout = 10s);
    void resume();
    // With `fullOutput`: reads the bytes the pipe started with, so the helper's frames follow.
    void drainFiller();

    // With `fillableOutput`, once: the test stops reading standard output and fills the pipe,
    // so the helper's next frame finds no room. Fill while the helper writes nothing: a frame
    // longer than the pipe's atomic size could be split by the filler. The filler is blank
    // lines, which nextFrame skips once reading resumes.
    void fillOutput();
    // Standard output is left unread (standard error is still read) until resumeReading.
    void stopReading() { reading_ = false; }
    void resumeReading() { reading_ = true; }

    // With `fillableError`, once: the test stops reading standard error and fills its pipe, so
    // no line of the helper fits, as a main process that reads only the frames leaves it. Fill
    // while the helper writes no line. The filler never shows in diagnostics().
    void fillError();
    // Standard error is left unread until resumeReadingError; the helper's lines stay where
    // they are (its pipe, or the helper itself when the pipe is full).
    void stopReadingError() { readingError_ = false; }
    void resumeReadingError() { readingError_ = true; }

    // After waitExit: the helper died of a signal (rather than exiting with 128 + signal).
    bool diedOfSignal() const { return diedOfSignal_; }

    // The status flags (O_NONBLOCK among them) of the open file description on the helper's
    // descriptor 0, as the helper holds it now; none once it has ended or the descriptor is
    // closed.
    std::optional<int> inputStatusFlags() const;

private:
    // Reads what is available within `timeout`; false when nothing more can come.
    bool pump(std::chrono::milliseconds timeout);
    // Reads once from `fd`, one of the helper's output pipes; closes it (fd becomes -1) at the end.
    void readInto(int& fd);
    // The first whole line on standard error that `match` accepts, read within `timeout`.
    std::optional<std::string> diagnosticLine(const std::function<bool(std::string_view)>& match,
                                              std::chrono::milliseconds timeout);
    // The /proc folders of the helper's threads waiting now in a write to a full pipe.
    std::vector<std::filesystem::path> threadsWaitingForRoom() const;

    pid_t pid_ = -1;
    int inFD_ = -1;
    int outFD_ = -1;
    int errFD_ = -1;
    std::string outBuffer_;  // unread frame bytes
    std::string outAll_;     // everything written to standard output
    std::string errText_;
    std::optional<int> status_;
    bool diedOfSignal_ = false;
    std::size_t filler_ = 0;
    int fillFD_ = -1;  // a write end of the standard output's pipe, kept for fillOutput
    bool reading_ = true;
    int fillErrorFD_ = -1;         // a write end of the standard error's pipe, kept for fillError
    std::size_t errorFiller_ = 0;  // bytes of fillError's filler not read yet
    bool readingError_ = true;
};

// The helper's hello, read as its first frame: its instance id, or empty when the first
// frame is not a hello.
std::string readHello(HelperProcess& helper);

}  // namespace norvel2::test
