#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace norvel2 {

// What a loop body answers.
enum class LoopStep { next, stop };

// Pulls values from `over` (a callable returning std::optional<T>) and hands each to
// `body` (a callable from T to LoopStep) until the source runs dry or the body answers
// stop. Errors of either callback propagate and end the loop. Each pass would be the
// place for a scope of temporary platform objects; on this platform there are none.
template <typename Source, typename Body>
void drainingLoop(Source&& over, Body&& body) {
    for (;;) {
        auto value = over();
        if (!value) {
            return;
        }
        if (body(std::move(*value)) == LoopStep::stop) {
            return;
        }
    }
}

}  // namespace norvel2
