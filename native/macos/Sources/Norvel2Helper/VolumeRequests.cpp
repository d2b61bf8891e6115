/*
 * Turns each volume request into one work item on the object's own queue; `answer` wraps the work
 * and turns its State into an "outputVolume" reply or its exception into a failure. A failed write
 * arms a one-second retry loop that keeps polling `resumeRefusedWrite` on the same queue. Every
 * queued item holds the object only weakly, so once it is gone its items do nothing.
 */
#include "Norvel2Helper/VolumeRequests.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "Norvel2Helper/SystemErrors.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"

namespace norvel2 {

std::shared_ptr<VolumeRequests> VolumeRequests::make(Volume volume, std::weak_ptr<SystemMessageSink> sink,
                                                     std::shared_ptr<Clock> clock) {
    // The constructor is private, so make_shared cannot reach it; owning through shared_ptr from
    // the start is what lets `weak_from_this` work in `answer`.
    return std::shared_ptr<VolumeRequests>(new VolumeRequests(std::move(volume), std::move(sink), std::move(clock)));
}

VolumeRequests::VolumeRequests(Volume volume, std::weak_ptr<SystemMessageSink> sink, std::shared_ptr<Clock> clock)
    : volume_(std::move(volume)), sink_(std::move(sink)), queue_("Norvel2.volume", std::move(clock)) {}

// The destructor body runs before any member is destroyed, so the queue is stopped while `volume_`
// and `sink_` still exist.
VolumeRequests::~VolumeRequests() { queue_.stop(); }

void VolumeRequests::getOutputVolume(const ContractMessage& message) {
    answer(message.requestID, [](VolumeRequests& self) {
        if (!self.volume_.read) throw std::runtime_error("no output volume");
        return self.volume_.read();
    });
}

void VolumeRequests::setOutputVolume(const ContractMessage& message) {
    // The payload is copied into the work item because `message` is only borrowed for this call.
    answer(message.requestID, [payload = message.payload](VolumeRequests& self) {
        try {
            // All three fields are required; a missing one fails exactly like a write that threw.
            if (!self.volume_.write || !payload.deviceID || !payload.volume || !payload.muted) {
                throw std::runtime_error("no output volume");
            }
            return self.volume_.write(*payload.deviceID, *payload.volume, *payload.muted);
        } catch (...) {
            // Any failure, a missing field included, asks for a retry first and is then rethrown,
            // so the request still gets its failure reply.
            self.scheduleResume();
            throw;
        }
    });
}

void VolumeRequests::answer(const std::optional<std::string>& requestID, std::function<State(VolumeRequests&)> work) {
    std::weak_ptr<VolumeRequests> weak = weak_from_this();
    bool queued = false;
    try {
        queued = queue_.async([weak, requestID, work = std::move(work)] {
            auto self = weak.lock();
            // The object is already gone: no reply at all is sent.
            if (!self) return;
            try {
                State state = work(*self);
                Schema reply;
                reply.deviceID = std::move(state.deviceID);
                reply.volume = state.volume;
                reply.muted = state.muted;
                sendThrough(self->sink_, MessageType::outputVolume, std::move(reply), requestID);
            } catch (...) {
                // The exception is classified by `systemErrorKind`, and outputVolumeUnavailable is
                // the kind used when it maps to nothing more specific.
                failThrough(self->sink_,
                            systemErrorKind(std::current_exception(), SystemErrorKind::outputVolumeUnavailable),
                            requestID);
            }
        });
    } catch (...) {
        // No thread for the queue: nothing was queued, and the request fails here, at once.
        reportCaughtError("volume", std::current_exception());
    }
    // `queued` stays false both when the queue refuses the item and when `async` throws, so each
    // of those requests is answered with a failure on the caller's thread.
    if (!queued) failThrough(sink_, SystemErrorKind::outputVolumeUnavailable, requestID);
}

void VolumeRequests::scheduleResume() {
    // At most one retry is pending at a time, and without a resume hook there is nothing to retry.
    if (resumeScheduled_ || !volume_.resumeRefusedWrite) return;
    // A false return means no refused write is waiting, which ends the retry loop.
    if (!volume_.resumeRefusedWrite()) return;
    std::weak_ptr<VolumeRequests> weak = weak_from_this();
    // Set once the retry is queued: one that could not be leaves the next failure to try again.
    resumeScheduled_ = queue_.asyncAfter(std::chrono::seconds(1), [weak] {
        if (auto self = weak.lock()) self->resume();
    });
}

// Tries again every second while a refused write is still waiting.
void VolumeRequests::resume() {
    // Cleared first so that `scheduleResume` may queue the next retry; the loop stops once the
    // hook returns false.
    resumeScheduled_ = false;
    scheduleResume();
}

}  // namespace norvel2
