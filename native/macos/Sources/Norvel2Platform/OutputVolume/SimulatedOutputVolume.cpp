/*
 * Answers the two output-volume automation scripts against an in-memory volume and mute flag
 * guarded by the desktop mutex. `answer` classifies the script, counts it, spends the configured
 * latency on the desktop clock without holding the lock, and then reads or writes the state under
 * the lock. A script of neither kind gets none back, so the caller can hand it elsewhere. The test
 * setters change the volume, latency and failure mode directly.
 */
#include "Norvel2Platform/OutputVolume/SimulatedOutputVolume.h"

// GCC 12 at -O1 with sanitizers reports a false maybe-uninitialized inside std::regex's own
// automaton; the warning is about the library, not this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <algorithm>
#include <mutex>
#include <regex>

namespace norvel2 {

namespace {

enum class VolumeScript { none, read, write };

// The read phrase may stand anywhere in the source, while a write needs only the prefix here; its
// full form is checked later by the regex. A source holding the read phrase counts as a read even
// if it begins with the write prefix.
VolumeScript kindOf(const std::string& source) {
    if (source.find("get volume settings") != std::string::npos) return VolumeScript::read;
    if (source.rfind("set volume output volume ", 0) == 0) return VolumeScript::write;
    return VolumeScript::none;
}

}  // namespace

SimulatedOutputVolume::SimulatedOutputVolume(SimulatedDesktop& desktop) : desktop_(desktop) {}

std::optional<AutomationResult> SimulatedOutputVolume::answer(const std::string& source) {
    const VolumeScript kind = kindOf(source);
    if (kind == VolumeScript::none) return std::nullopt;
    std::chrono::nanoseconds latency{0};
    {
        std::lock_guard<std::mutex> guard(desktop_.mutex());
        // Counted before the failure check, so failing scripts count as run too.
        ++scriptsRun_;
        latency = latency_;
    }
    // Elapsing without the lock lets other users of the desktop mutex proceed while the script
    // "runs".
    if (latency > std::chrono::nanoseconds(0)) desktop_.elapse(latency);

    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // A failing volume refuses reads and writes alike.
    if (failing_) {
        desktop_.log("outputVolume", "failed");
        return AutomationResult::error(kAutomationNotHandled);
    }
    if (kind == VolumeScript::read) {
        // For example, volume 50 and not muted answers "50|false".
        return AutomationResult::text(std::to_string(volume_) + "|" + (muted_ ? "true" : "false"));
    }
    static const std::regex write(R"re(^set volume output volume (\d{1,3}) output muted (true|false)$)re");
    std::smatch m;
    // A source with the write prefix but a wrong tail is an error rather than none, because it was
    // already classified as a write.
    if (!std::regex_match(source, m, write)) return AutomationResult::error(kAutomationNotHandled);
    const int wanted = std::stoi(m[1].str());
    // The regex allows up to three digits, so "set volume output volume 150 output muted false"
    // reaches this check and is rejected with the state unchanged.
    if (wanted > 100) return AutomationResult::error(kAutomationNotHandled);
    volume_ = wanted;
    muted_ = m[2].str() == "true";
    desktop_.log("outputVolume", "set volume=" + std::to_string(volume_) + " muted=" + (muted_ ? "true" : "false"));
    return AutomationResult::result(std::nullopt);
}

void SimulatedOutputVolume::set(int volume, bool muted) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    // Unlike scripts, direct setting clamps the value: -5 becomes 0 and 120 becomes 100.
    volume_ = std::clamp(volume, 0, 100);
    muted_ = muted;
}

int SimulatedOutputVolume::volume() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return volume_;
}

bool SimulatedOutputVolume::muted() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return muted_;
}

void SimulatedOutputVolume::setLatency(std::chrono::nanoseconds latency) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    latency_ = latency;
}

void SimulatedOutputVolume::setFailing(bool failing) {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    failing_ = failing;
}

int SimulatedOutputVolume::scriptsRun() const {
    std::lock_guard<std::mutex> guard(desktop_.mutex());
    return scriptsRun_;
}

}  // namespace norvel2
