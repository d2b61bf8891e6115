/*
 * Builds the watch on a RepeatingTimer whose task checks the owner process on each interval and
 * calls either `gone` or `alive`, never both on one tick. Both callbacks may be empty. `start` and
 * `cancel` only pass through to that timer.
 */
#include "Norvel2Host/ParentWatch.h"

#include <utility>

#include "Norvel2Platform/Process/ProcessInfo.h"

namespace norvel2 {

ParentWatch::ParentWatch(Options options) {
    // With no test injected, the watch falls back to processIsAlive.
    auto isAlive = options.isAlive ? std::move(options.isAlive) : std::function<bool(pid_t)>(processIsAlive);
    timer_ = std::make_unique<RepeatingTimer>(*options.queue, options.interval,
                                              [owner = options.owner, isAlive = std::move(isAlive),
                                               alive = std::move(options.alive), gone = std::move(options.gone)] {
                                                  // A dead owner returns straight after `gone`, so
                                                  // `alive` is skipped on that tick.
                                                  if (!isAlive(owner)) {
                                                      if (gone) gone();
                                                      return;
                                                  }
                                                  if (alive) alive();
                                              });
}

ParentWatch::~ParentWatch() { cancel(); }

void ParentWatch::start() { timer_->start(); }

void ParentWatch::cancel() { timer_->cancel(); }

}  // namespace norvel2
