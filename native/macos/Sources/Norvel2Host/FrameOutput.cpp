/*
 * Wraps the FrameWriter constructor so that a writer's failure becomes a request for the helper's
 * end.
 */
#include "Norvel2Host/FrameOutput.h"

#include <utility>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Process/UUID.h"

namespace norvel2 {

std::unique_ptr<FrameWriter> makeFrameWriter(int output, std::string failureLine, const std::shared_ptr<ExitPath>& end,
                                             std::shared_ptr<Clock> clock, std::optional<std::string> instanceID) {
    // The callback holds the end weakly, so the writer never keeps the end alive, and a failure
    // reported after the end is gone calls nothing.
    std::weak_ptr<ExitPath> weak = end;
    auto writer = std::make_unique<FrameWriter>(
        output, instanceID ? std::move(*instanceID) : makeUUIDString(), std::move(failureLine),
        [weak](int status, std::string_view line) {
            if (auto path = weak.lock()) path->exit(status, line);
        },
        std::move(clock));
    return writer;
}

}  // namespace norvel2
