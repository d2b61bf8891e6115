#pragma once

// "GetOutputVolume" and "SetOutputVolume": one work item each on a serial queue of their own,
// so they run one at a time in arrival order and the main thread never waits for a volume
// script. A refused write is retried once a second on the same queue until nothing waits. A
// request the queue cannot take (no thread for it yet) is answered "OUTPUT_VOLUME_UNAVAILABLE" at
// once, on the caller's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"
#include "Norvel2System/SystemMessageSink.h"

namespace norvel2 {

class VolumeRequests : public std::enable_shared_from_this<VolumeRequests> {
public:
    struct State {
        std::string deviceID;
        double volume = 0;
        bool muted = false;
    };
    // The system's output volume; each call throws when it cannot be done. Absent members
    // answer every request "OUTPUT_VOLUME_UNAVAILABLE".
    struct Volume {
        std::function<State()> read;
        std::function<State(const std::string& deviceID, double volume, bool muted)> write;
        std::function<bool()> resumeRefusedWrite;  // true while a refused write still waits
    };

    // The replies go to `sink`.
    static std::shared_ptr<VolumeRequests> make(Volume volume, std::weak_ptr<SystemMessageSink> sink,
                                                std::shared_ptr<Clock> clock);
    ~VolumeRequests();

    // The requests, any thread.
    void getOutputVolume(const ContractMessage& message);
    void setOutputVolume(const ContractMessage& message);

private:
    VolumeRequests(Volume volume, std::weak_ptr<SystemMessageSink> sink, std::shared_ptr<Clock> clock);

    // On the queue: the state `work` reads or leaves, or the request's failure.
    void answer(const std::optional<std::string>& requestID, std::function<State(VolumeRequests&)> work);

    void scheduleResume();
    void resume();

    Volume volume_;
    std::weak_ptr<SystemMessageSink> sink_;
    SerialQueue queue_;
    bool resumeScheduled_ = false;  // only on queue_
};

}  // namespace norvel2
