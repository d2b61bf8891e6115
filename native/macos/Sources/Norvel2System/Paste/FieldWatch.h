#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Norvel2Platform/Dispatch/OneShotTimer.h"
#include "Norvel2Platform/Dispatch/RunLoop.h"

namespace norvel2 {

// One read of the pasted-into field.
struct FieldRead {
    enum class Kind { value, pending, unavailable };
    Kind kind = Kind::unavailable;
    std::string text;  // with value

    static FieldRead value(std::string text) { return {Kind::value, std::move(text)}; }
    static FieldRead pending() { return {Kind::pending, {}}; }
    static FieldRead unavailable() { return {Kind::unavailable, {}}; }
};

// Looks for the dictated text in its field after a paste: reads at growing intervals until the
// deadline and reports once ("confirmed"; "mismatch" with "textMissing"; "unobserved" with
// "fieldUnavailable"). Main thread only, no lock. A stopped watch never reports, even when its
// check was already due. Its owner keeps it alive; a dropped watch stops.
class FieldWatch : public std::enable_shared_from_this<FieldWatch> {
public:
    using Read = std::function<FieldRead()>;
    using Report = std::function<void(const std::string& result, const std::optional<std::string>& reason)>;

    // `wanted` is already collapsed and cut; `deadline` is in nanoseconds of the loop's clock.
    FieldWatch(RunLoop& loop, Read read, std::string wanted, uint64_t deadline, Report report);

    // Arms the first check; call once.
    void start() { schedule(); }
    void stop() { timer_.reset(); }
    bool running() const { return timer_ != nullptr; }

private:
    void schedule();
    void check();
    void finish(const std::string& result, const std::optional<std::string>& reason);

    RunLoop& loop_;
    Read read_;
    std::string wanted_;
    uint64_t deadline_;
    Report report_;
    std::unique_ptr<OneShotTimer> timer_;
    bool answered_ = false;
    int pending_ = 0;
    double delay_ = 0.05;
};

}  // namespace norvel2
