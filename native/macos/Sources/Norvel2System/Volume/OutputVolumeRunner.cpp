/*
 * Runs volume scripts through a launch function, waiting on a RunningTimeBound for the time limit
 * and turning an overrun into a stuck script that blocks every later run. run() asks resume()
 * first. resume() reports a still-running stuck script once, clears it once it has ended and
 * replays a kept write. execute() launches the script, waits, requests termination on overrun and
 * records the Stuck entry. throughAutomation() adapts an Automation into a Launch: it runs the
 * script on a detached thread and exposes its end through a mutex-guarded flag, a condition
 * variable and a semaphore.
 */
#include "Norvel2System/Volume/OutputVolumeRunner.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Dispatch/RunningTimeBound.h"
#include "Norvel2Platform/Dispatch/Semaphore.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"
#include "Norvel2Platform/Text/WhitespaceTrimming.h"
#include "Norvel2System/Volume/OutputVolumeError.h"

namespace norvel2 {
namespace {

// Zero, negative and NaN give 0; 2.0 gives 2,000,000,000; values beyond the range saturate at the
// largest uint64_t.
uint64_t secondsToNanoseconds(double seconds) {
    if (!(seconds > 0)) return 0;
    const double ns = seconds * 1e9;
    if (ns >= static_cast<double>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(ns);
}

}  // namespace

// A null clock is replaced by the system clock, so clock_ is never null.
OutputVolumeRunner::OutputVolumeRunner(double timeout, Report report, Launch launch, std::shared_ptr<Clock> clock)
    : timeout_(secondsToNanoseconds(timeout)),
      report_(std::move(report)),
      launch_(std::move(launch)),
      clock_(clock ? std::move(clock) : systemClock()) {}

std::shared_ptr<OutputVolumeRunner> OutputVolumeRunner::standard(Launch launch) {
    return std::make_shared<OutputVolumeRunner>(
        2.0, [](const std::string& line) { writeDiagnosticLine(line); }, std::move(launch));
}

// While a script is stuck, reads just throw; a write is kept for replay, replacing any write kept
// before it.
std::string OutputVolumeRunner::run(const std::string& script, bool replay) {
    if (resume()) return execute(script);
    if (replay) refusedWrite_ = script;
    throw OutputVolumeError(OutputVolumeError::unavailable);
}

bool OutputVolumeRunner::resume() {
    if (stuck_) {
        if (stuck_->script.isRunning()) {
            if (!stuck_->reported) {
                // Age since the launch; for example, since 1.0e9 and now 3.5e9 give 2500 ms, and a
                // clock reading behind `since` gives 0.
                const uint64_t now = clock_->uptimeNanoseconds();
                const uint64_t ageMs = now > stuck_->since ? (now - stuck_->since) / 1'000'000 : 0;
                if (report_) {
                    const auto pid = stuck_->script.pid;
                    report_("OUTPUT_VOLUME_SCRIPT_STUCK" + (pid ? ":pid=" + std::to_string(*pid) : std::string()) +
                            ":ageMs=" + std::to_string(ageMs));
                }
                // Set even without a report function, so each stuck script is reported at most
                // once.
                stuck_->reported = true;
            }
            return false;
        }
        stuck_.reset();
    }
    // The replay's output is discarded. If it overruns, execute() sets stuck_ and throws, the
    // write is kept again and resume() returns false.
    if (refusedWrite_) {
        std::string script = std::move(*refusedWrite_);
        refusedWrite_.reset();
        try {
            execute(script);
        } catch (...) {
            // A replay that timed out again waits for the next attempt; any other failure
            // drops it (the caller learnt of the refusal when it was kept).
            if (stuck_) refusedWrite_ = std::move(script);
        }
    }
    return !stuck_;
}

std::string OutputVolumeRunner::execute(const std::string& script) {
    // Taken before the launch, so the stuck age includes the launch itself.
    const uint64_t started = clock_->uptimeNanoseconds();
    OutputVolumeScript handle = launch_(script, clock_);
    // Clamped because std::chrono::nanoseconds is signed and cannot hold uint64_t::max.
    RunningTimeBound(*clock_,
                     std::chrono::nanoseconds(std::min<uint64_t>(timeout_, std::numeric_limits<int64_t>::max())))
        .waitFor([&](uint64_t until) { return handle.waitUntil(until); });
    // The handle's own state decides, not the wait's result. Because termination may be refused,
    // the handle is kept and polled by resume().
    if (handle.isRunning()) {
        handle.terminate();
        stuck_ = Stuck{std::move(handle), started, false};
        throw OutputVolumeError(OutputVolumeError::timeout);
    }
    // output() can itself throw OutputVolumeError, which passes to the caller.
    return handle.output();
}

OutputVolumeRunner::Launch OutputVolumeRunner::throughAutomation(std::shared_ptr<Automation> automation) {
    return [automation = std::move(automation)](const std::string& script, const std::shared_ptr<Clock>& clock) {
        struct Run {
            explicit Run(std::shared_ptr<Clock> clock) : finished(0, std::move(clock)) {}

            bool isDone() {
                std::lock_guard<std::mutex> guard(mutex);
                return done;
            }

            std::mutex mutex;
            std::condition_variable ended;
            Semaphore finished;  // signalled once with `ended`, for waits that follow the clock
            bool done = false;
            AutomationResult result;
        };
        // Shared between the detached thread and the handle's closures, so the state lives until
        // whichever ends last.
        auto run = std::make_shared<Run>(clock);
        // Detached: the run owns its state, and a script that never ends must not hold up the queue.
        std::thread([automation, run, script] {
            AutomationResult result;
            // Any exception becomes error(-1), so `done` is always set and no waiter blocks
            // forever.
            try {
                result = automation->run(script);
            } catch (...) {
                reportCaughtError("output-volume", std::current_exception());
                result = AutomationResult::error(-1);
            }
            {
                std::lock_guard<std::mutex> guard(run->mutex);
                run->result = std::move(result);
                run->done = true;
                run->ended.notify_all();
            }
            // Signalled after the lock is released, and only once per run.
            run->finished.signal();
        }).detach();
        OutputVolumeScript handle;
        handle.isRunning = [run] { return !run->isDone(); };
        handle.waitUntil = [run](uint64_t deadline) {
            // The one signal may have been taken by an earlier wait: the flag still tells.
            return run->isDone() || run->finished.waitUntil(deadline);
        };
        // The automation call cannot be interrupted, so a run that overruns stays stuck until it
        // ends on its own.
        handle.terminate = [] {};
        handle.output = [run] {
            std::unique_lock<std::mutex> lock(run->mutex);
            // Blocks with no deadline; execute() calls it only after the wait found the run ended.
            run->ended.wait(lock, [&] { return run->done; });
            const AutomationResult& result = run->result;
            // As the tool prints it: the result's text, nothing for no result, a failure otherwise.
            if (!result.compiled || result.failed) throw OutputVolumeError(OutputVolumeError::unavailable);
            std::string text;
            // A result with no value or no string value gives empty text, which passes the UTF-8
            // check and trims to an empty string.
            if (result.value && result.value->stringValue) text = *result.value->stringValue;
            if (!isWellFormedUTF8(text)) throw OutputVolumeError(OutputVolumeError::unavailable);
            return trimWhitespaceAndNewlines(text);
        };
        return handle;
    };
}

}  // namespace norvel2
