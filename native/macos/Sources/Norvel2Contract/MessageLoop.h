#pragma once

// The input loop that accepts frames as whole messages.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Contract/ContractValidation.h"
#include "Norvel2Contract/DrainingLoop.h"

namespace norvel2 {

// The loop's checks on one frame, in order: size (ContractValidation::maximumFrameBytes, checked
// again here so the loop holds whatever reader feeds it), JSON, schema, envelope decoding.
// Nothing when any of them fails; the reason is not kept.
std::optional<ContractMessage> acceptMessage(std::string_view frame);

// Pulls frames from `over` (a callable returning an optional byte string) and hands each
// frame that passes acceptMessage to `body` (ContractMessage -> LoopStep). A frame that
// fails costs only itself: `invalid()` runs and reading goes on. Returns when the source
// runs dry or the body answers stop; errors of the source or the body propagate.
template <typename Source, typename Invalid, typename Body>
void drainingMessageLoop(Source&& over, Invalid&& invalid, Body&& body) {
    for (;;) {
        auto frame = over();
        if (!frame) return;
        std::optional<ContractMessage> message = acceptMessage(std::string_view(*frame));
        if (!message) {
            invalid();
            continue;
        }
        if (body(std::move(*message)) == LoopStep::stop) return;
    }
}

}  // namespace norvel2
