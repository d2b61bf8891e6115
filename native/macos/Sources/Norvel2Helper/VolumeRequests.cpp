#include "Norvel2Helper/VolumeRequests.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "Norvel2Helper/SystemErrors.h"

namespace norvel2 {

std::shared_ptr<VolumeRequests> VolumeRequests::make(Volume volume, ReplyEmitter reply, std::shared_ptr<Clock> clock) {
    return std::shared_ptr<VolumeRequests>(new VolumeRequests(std::move(volume), std::move(reply), std::move(clock)));
}

VolumeRequests::VolumeRequests(Volume volume, ReplyEmitter reply, std::shared_ptr<Clock> clock)
    : volume_(std::move(volume)), reply_(std::move(reply)), queue_("Norvel2.volume", std::move(clock)) {}

VolumeRequests::~VolumeRequests() { queue_.stop(); }

bool VolumeRequests::handle(const ContractMessage& message) {
    if (message.messageType != MessageType::getOutputVolume && message.messageType != MessageType::setOutputVolume) {
        return false;
    }
    std::weak_ptr<VolumeRequests> weak = weak_from_this();
    queue_.async([weak, message] {
        auto self = weak.lock();
        if (!self) return;
        const auto& payload = message.payload;
        try {
            State state;
            if (message.messageType == MessageType::getOutputVolume) {
                if (!self->volume_.read) throw std::runtime_error("no output volume");
                state = self->volume_.read();
            } else {
                try {
                    if (!self->volume_.write || !payload.deviceID || !payload.volume || !payload.muted) {
                        throw std::runtime_error("no output volume");
                    }
                    state = self->volume_.write(*payload.deviceID, *payload.volume, *payload.muted);
                } catch (...) {
                    self->scheduleResume();
                    throw;
                }
            }
            self->reply_(MessageType::outputVolume,
                         {{"deviceId", state.deviceID}, {"volume", state.volume}, {"muted", state.muted}},
                         message.requestID);
        } catch (...) {
            self->reply_(MessageType::error,
                         errorPayload(systemWireError(
                             systemErrorKind(std::current_exception(), SystemErrorKind::outputVolumeUnavailable))),
                         message.requestID);
        }
    });
    return true;
}

void VolumeRequests::scheduleResume() {
    if (resumeScheduled_ || !volume_.resumeRefusedWrite) return;
    if (!volume_.resumeRefusedWrite()) return;
    resumeScheduled_ = true;
    std::weak_ptr<VolumeRequests> weak = weak_from_this();
    queue_.asyncAfter(std::chrono::seconds(1), [weak] {
        if (auto self = weak.lock()) self->resume();
    });
}

void VolumeRequests::resume() {
    resumeScheduled_ = false;
    if (!volume_.resumeRefusedWrite()) return;
    resumeScheduled_ = true;
    std::weak_ptr<VolumeRequests> weak = weak_from_this();
    queue_.asyncAfter(std::chrono::seconds(1), [weak] {
        if (auto self = weak.lock()) self->resume();
    });
}

}  // namespace norvel2
