/*
 * Keeps the simulated permission state as plain fields guarded by the desktop's shared mutex:
 * every query, prompt and scripted setter takes that lock for one read or write, and most also log
 * while holding it. A microphone request made while the status is notDetermined is parked in
 * openRequests_ until answerMicrophoneRequest settles the status and takes the whole list.
 * Completions run only after the lock is released, so a completion can call back into this object
 * or another component sharing the non-recursive mutex without deadlocking. The prompt counters
 * count calls, even those that leave the status unchanged.
 */
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"

#include <string>

namespace norvel2 {

namespace {
// Names a status for log lines. Only a value outside the four enumerators, such as one cast from
// another int, falls through to "unknown".
const char* name(MicrophoneAuthorization status) {
    switch (status) {
        case MicrophoneAuthorization::notDetermined:
            return "notDetermined";
        case MicrophoneAuthorization::restricted:
            return "restricted";
        case MicrophoneAuthorization::denied:
            return "denied";
        case MicrophoneAuthorization::authorized:
            return "authorized";
    }
    return "unknown";
}
}  // namespace

SimulatedPermissions::SimulatedPermissions(SimulatedDesktop& desktop) : desktop_(desktop) {}

bool SimulatedPermissions::accessibilityTrusted() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return accessibility_;
}

// Counts and logs the prompt but leaves accessibility_ unchanged, so it answers whatever the test
// last set.
bool SimulatedPermissions::promptForAccessibility() {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    ++accessibilityPrompts_;
    desktop_.log("permissions", "prompt accessibility");
    return accessibility_;
}

bool SimulatedPermissions::screenCaptureAllowed() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return screenCapture_;
}

bool SimulatedPermissions::requestScreenCapture() {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    ++screenCapturePrompts_;
    desktop_.log("permissions", "prompt screenCapture");
    return screenCapture_;
}

MicrophoneAuthorization SimulatedPermissions::microphoneAuthorization() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return microphone_;
}

void SimulatedPermissions::requestMicrophoneAccess(std::function<void(bool granted)> completion) {
    bool decided = false;
    bool granted = false;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        // Undecided: the completion is parked and runs later on the thread that answers. Decided:
        // it runs at once on this caller's thread.
        if (microphone_ == MicrophoneAuthorization::notDetermined) {
            ++microphonePrompts_;
            openRequests_.push_back(std::move(completion));
            desktop_.log("permissions", "prompt microphone");
        } else {
            decided = true;
            granted = microphone_ == MicrophoneAuthorization::authorized;
        }
    }
    // Runs after the guard's scope ends. An empty std::function is skipped rather than invoked,
    // because invoking it would throw.
    if (decided && completion) completion(granted);
}

void SimulatedPermissions::setAccessibilityTrusted(bool trusted) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    accessibility_ = trusted;
    desktop_.log("permissions", std::string("accessibility ") + (trusted ? "granted" : "denied"));
}

void SimulatedPermissions::setScreenCaptureAllowed(bool allowed) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    screenCapture_ = allowed;
    desktop_.log("permissions", std::string("screenCapture ") + (allowed ? "granted" : "denied"));
}

// Only changes the status. Parked requests stay open until answerMicrophoneRequest, while any new
// request is now answered at once.
void SimulatedPermissions::setMicrophoneAuthorization(MicrophoneAuthorization status) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    microphone_ = status;
    desktop_.log("permissions", std::string("microphone ") + name(status));
}

void SimulatedPermissions::answerMicrophoneRequest(bool granted) {
    std::vector<std::function<void(bool)>> requests;
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        microphone_ = granted ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
        // Swapping under the lock empties openRequests_, so each parked completion runs exactly
        // once and a second answer finds none.
        requests.swap(openRequests_);
        desktop_.log("permissions", std::string("microphone ") + name(microphone_));
    }
    // Completions run in request order, with the mutex released.
    for (auto& request : requests) {
        if (request) request(granted);
    }
}

size_t SimulatedPermissions::openMicrophoneRequests() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return openRequests_.size();
}

size_t SimulatedPermissions::accessibilityPrompts() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return accessibilityPrompts_;
}

size_t SimulatedPermissions::screenCapturePrompts() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return screenCapturePrompts_;
}

size_t SimulatedPermissions::microphonePrompts() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return microphonePrompts_;
}

}  // namespace norvel2
