#include "Norvel2Contract/FrameWriter.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "Norvel2Contract/CompactJSON.h"
#include "Norvel2Contract/ContractError.h"
#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Contract/ContractValidation.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Dispatch/TaskQueue.h"

namespace norvel2 {

FrameWriter::FrameWriter(int output, std::string helperInstanceID, std::string failureLine, Hooks hooks)
    : output_(output),
      helperInstanceID_(std::move(helperInstanceID)),
      failureLine_(std::move(failureLine)),
      hooks_(std::move(hooks)) {
    if (!hooks_.diagnostic) hooks_.diagnostic = [](std::string_view line) { writeDiagnosticLine(line); };
    if (!hooks_.exit) hooks_.exit = [](int status) { ::_exit(status); };
}

// Frames on their way out, shared with the thread that writes them: the thread may outlive
// the writer while it is stuck on a pipe nobody reads.
struct FrameWriter::Queue {
    std::mutex mutex;
    std::condition_variable ready;  // a frame came, or the thread is to stop
    std::condition_variable idle;   // a frame went out
    std::deque<std::string> frames;
    std::size_t bytes = 0;
    std::size_t maximumBytes = 0;
    bool writing = false;  // the thread is in the middle of a frame
    bool broken = false;   // a write failed or the bound was passed: nothing more goes out
    bool stopping = false;
    bool threadEnded = false;
    std::condition_variable ended;
};

FrameWriter::~FrameWriter() {
    if (!queue_) return;
    std::unique_lock lock(queue_->mutex);
    queue_->idle.wait_for(lock, std::chrono::seconds(1),
                          [&] { return (queue_->frames.empty() || queue_->broken) && !queue_->writing; });
    queue_->stopping = true;
    queue_->frames.clear();
    queue_->ready.notify_all();
    // A thread stuck on a full pipe keeps only the shared queue; it writes nothing more.
    queue_->ended.wait_for(lock, std::chrono::seconds(1), [&] { return queue_->threadEnded; });
}

void FrameWriter::writeThroughQueue(std::size_t maximumQueuedBytes) {
    queue_ = std::make_shared<Queue>();
    queue_->maximumBytes = maximumQueuedBytes;
    // The thread keeps copies of what it needs, not the writer.
    std::function<void()> fail = [failed = failed_, hooks = hooks_, line = failureLine_] {
        if (failed) {
            failed(line, failureStatus);
            return;
        }
        hooks.diagnostic(line);
        hooks.exit(failureStatus);
    };
    std::thread([queue = queue_, output = output_, fail = std::move(fail)] {
        setCurrentThreadName("Norvel2.output");
        writeFromQueue(*queue, output, fail);
        std::lock_guard lock(queue->mutex);
        queue->threadEnded = true;
        queue->ended.notify_all();
    }).detach();
}

void FrameWriter::writeFromQueue(Queue& queue, int output, const std::function<void()>& fail) {
    for (;;) {
        std::string frame;
        {
            std::unique_lock lock(queue.mutex);
            queue.ready.wait(lock, [&] { return queue.stopping || !queue.frames.empty(); });
            if (queue.stopping) return;
            frame = std::move(queue.frames.front());
            queue.frames.pop_front();
            queue.writing = true;
        }
        bool written = true;
        try {
            writeFrame(output, frame);
        } catch (...) {
            written = false;
        }
        {
            std::lock_guard lock(queue.mutex);
            queue.bytes -= frame.size();
            queue.writing = false;
            if (!written) {
                queue.broken = true;
                queue.frames.clear();
                queue.bytes = 0;
            }
            queue.idle.notify_all();
            if (written) continue;
            if (queue.stopping) return;
        }
        fail();
        return;
    }
}

std::string FrameWriter::makeFrame(std::string_view helperInstanceID, std::string_view wireName, nlohmann::json payload,
                                   std::optional<std::string_view> requestID, ValueCheck check) {
    if (!check) check = &ContractValidation::validateValue;

    nlohmann::json envelope = nlohmann::json::object();
    envelope["protocolVersion"] = 1;
    envelope["helperInstanceId"] = helperInstanceID;
    envelope["messageType"] = wireName;
    envelope["payload"] = std::move(payload);
    if (requestID) envelope["requestId"] = *requestID;

    // Measuring the text proves the value has one (strings must be UTF-8; a non-finite
    // number becomes null, which the check refuses) and gives the size.
    // The text parses back to exactly this value, so the check and the decoding run on
    // the value itself instead of a second parse.
    const std::size_t envelopeLength = compactJSONLength(envelope);
    ContractValidation::checkFrameSize(envelopeLength);
    check(envelope);
    const ContractMessage message = ContractMessage::fromJSON(envelope);

    const nlohmann::json encoded = message.toJSON();
    // The re-encoded frame is about as long as the envelope; room for the line feed included.
    std::string frame = compactJSONText(encoded, envelopeLength + 1);
    ContractValidation::checkFrameSize(frame.size());
    check(encoded);
    frame.push_back('\n');
    return frame;
}

std::optional<std::string> FrameWriter::frameFor(MessageType type, const Schema& payload,
                                                 const std::optional<std::string>& requestID) const noexcept {
    try {
        return makeFrame(helperInstanceID_, rawValue(type), payload.toJSON(),
                         requestID ? std::optional<std::string_view>(*requestID) : std::nullopt);
    } catch (...) {
        return std::nullopt;
    }
}

void FrameWriter::send(MessageType type, const Schema& payload, const std::optional<std::string>& requestID) noexcept {
    if (closed()) return;
    const auto frame = frameFor(type, payload, requestID);
    if (!frame) {
        fail();
        return;
    }
    writeOrExit(*frame);
}

bool FrameWriter::sendIfValid(MessageType type, const Schema& payload,
                              const std::optional<std::string>& requestID) noexcept {
    if (closed()) return true;
    const auto frame = frameFor(type, payload, requestID);
    if (!frame) return false;
    writeOrExit(*frame);
    return true;
}

void FrameWriter::fail() noexcept {
    if (failed_) {
        failed_(failureLine_, failureStatus);
    } else {
        terminate(failureLine_, failureStatus);
    }
}

void FrameWriter::failWrite() noexcept {
    if (failed_) {
        failed_(failureLine_, failureStatus);
        return;
    }
    std::lock_guard lock(outputLock_);
    hooks_.diagnostic(failureLine_);
    hooks_.exit(failureStatus);
}

void FrameWriter::writeOrExit(std::string_view frame) noexcept {
    if (queue_) {
        bool lost = false;
        {
            std::lock_guard lock(queue_->mutex);
            if (closed() || queue_->broken) return;
            if (queue_->bytes + frame.size() > queue_->maximumBytes) {
                // No live main process leaves this much unread: it is gone, as after a failed write.
                lost = true;
                queue_->broken = true;
                queue_->frames.clear();
                queue_->bytes = 0;
            } else {
                queue_->frames.emplace_back(frame);
                queue_->bytes += frame.size();
                queue_->ready.notify_one();
            }
        }
        if (lost) failWrite();
        return;
    }
    std::unique_lock lock(outputLock_);
    if (closed()) return;
    try {
        write(frame);
    } catch (...) {
        if (failed_) {
            lock.unlock();
            failed_(failureLine_, failureStatus);
            return;
        }
        hooks_.diagnostic(failureLine_);
        hooks_.exit(failureStatus);
    }
}

void FrameWriter::exitProcess(int status) noexcept {
    std::lock_guard lock(outputLock_);
    hooks_.exit(status);
}

void FrameWriter::handFailuresTo(std::function<void(std::string_view line, int status)> failed) {
    failed_ = std::move(failed);
}

void FrameWriter::close() noexcept { closed_.store(true); }

void FrameWriter::endHoldingOutput(std::chrono::nanoseconds patience, const std::function<void()>& end) noexcept {
    if (queue_) {
        // Holding the queue's lock, the thread cannot start another frame.
        std::unique_lock lock(queue_->mutex);
        queue_->idle.wait_for(lock, patience,
                              [&] { return (queue_->frames.empty() || queue_->broken) && !queue_->writing; });
        try {
            end();
        } catch (...) {
            // `end` ends the process; nothing is left to report to.
        }
        return;
    }
    // Polled with try_lock rather than a timed lock: ThreadSanitizer does not see timed locks
    // taken, and would report the unlock as one of an unlocked mutex.
    std::unique_lock lock(outputLock_, std::defer_lock);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!lock.try_lock() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    try {
        end();
    } catch (...) {
        // `end` ends the process; nothing is left to report to.
    }
}

void FrameWriter::terminate(std::string_view line, int status) noexcept {
    std::lock_guard lock(outputLock_);
    try {
        hooks_.diagnostic(line);
    } catch (...) {
        // The failure line could not be written: standard error is the only place left to
        // report to, and the exit below must happen regardless.
    }
    hooks_.exit(status);
}

void FrameWriter::write(std::string_view frame) { writeFrame(output_, frame); }

void FrameWriter::writeFrame(int output, std::string_view frame) {
    // One write(2) normally takes the whole frame; a short write (a signal, a full pipe)
    // continues under the same lock, so the frame still arrives in one piece.
    while (!frame.empty()) {
        const ssize_t written = ::write(output, frame.data(), frame.size());
        if (written > 0) {
            frame.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{.fd = output, .events = POLLOUT, .revents = 0};
            if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
        }
        throw std::system_error(written < 0 ? errno : EIO, std::generic_category(), "frame write");
    }
}

}  // namespace norvel2
