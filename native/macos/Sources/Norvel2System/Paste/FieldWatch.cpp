/*
 * Polls a field through `read_` on one-shot timers. The interval starts at 50 ms and doubles after
 * each one, cut to the time left before the deadline. A value that contains `wanted_` confirms at
 * once, and an unavailable read ends at once. Busy answers are counted, and at the deadline the
 * outcome depends on whether any value was read. `finish` stops the timer before reporting, so a
 * later due check finds no timer and returns.
 */
#include "Norvel2System/Paste/FieldWatch.h"

#include <algorithm>

#include "Norvel2System/Paste/FieldText.h"

namespace norvel2 {

namespace {
// An application that keeps saying "busy" this often is not waited for any longer.
constexpr int kBusyAnswersLimit = 3;
}  // namespace

FieldWatch::FieldWatch(RunLoop& loop, Read read, std::string wanted, uint64_t deadline, Report report)
    : loop_(loop),
      read_(std::move(read)),
      wanted_(std::move(wanted)),
      deadline_(deadline),
      report_(std::move(report)) {}

void FieldWatch::schedule() {
    // Clamping `now` to the deadline keeps `deadline_ - now` from wrapping below zero. A watch
    // past its deadline gets a zero interval and checks at once.
    const uint64_t now = std::min(loop_.clock()->uptimeNanoseconds(), deadline_);
    const auto untilDeadline = std::chrono::nanoseconds(deadline_ - now);
    const auto step = std::chrono::nanoseconds(static_cast<int64_t>(delay_ * 1e9));
    std::weak_ptr<FieldWatch> weakSelf = weak_from_this();  // the owner's table keeps the watch
    auto timer = std::make_unique<OneShotTimer>(loop_, [weakSelf] {
        if (auto self = weakSelf.lock()) self->check();
    });
    timer->start(std::min(untilDeadline, step));
    timer_ = std::move(timer);
    delay_ *= 2;
}

void FieldWatch::check() {
    if (!timer_) return;
    const FieldRead r = read_();
    switch (r.kind) {
        case FieldRead::Kind::pending:
            ++pending_;
            break;
        case FieldRead::Kind::unavailable:
            finish("unobserved", "fieldUnavailable");
            return;
        case FieldRead::Kind::value:
            // This comes before `contains`, which would accept an empty `wanted` in any text.
            if (wanted_.empty()) {
                finish("mismatch", "textMissing");
                return;
            }
            if (FieldText::contains(FieldText::collapsed(r.text), wanted_)) {
                finish("confirmed", std::nullopt);
                return;
            }
            answered_ = true;
            break;
    }
    // `pending_` is never reset, so three busy answers in total, not only three in a row, end the
    // polling.
    if (loop_.clock()->uptimeNanoseconds() < deadline_ && pending_ < kBusyAnswersLimit) {
        schedule();
        return;
    }
    // `answered_` is set only by a value read that did not match, so a mismatch means the field
    // was read at least once.
    if (answered_) {
        finish("mismatch", "textMissing");
    } else {
        finish("unobserved", "fieldUnavailable");
    }
}

void FieldWatch::finish(const std::string& result, const std::optional<std::string>& reason) {
    stop();
    auto keep = shared_from_this();  // the report may drop the owner's reference
    if (report_) report_(result, reason);
}

}  // namespace norvel2
