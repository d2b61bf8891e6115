#pragma once

// The frame writer each helper owns: a fresh instance id, the helper's own failure line
// ("FRAME_WRITE_FAILED", "TYPED_FRAME_WRITE_FAILED"), and its failures told to the helper's one
// end. Its output is the private duplicate of fd 1 that guardStandardOutput makes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Norvel2Host/ExitPath.h"
#include "Norvel2Host/FrameWriter.h"
#include "Norvel2Platform/Dispatch/Clock.h"

namespace norvel2 {

// The writer of a helper whose one end is `end`: a failure ends the helper through it. The
// helper hands the writer to its end (`setOutput`) once the object that owns it is whole. The
// instance id is a fresh random UUID in upper-case text unless one is given. Throws when the
// writer's thread cannot be made.
std::unique_ptr<FrameWriter> makeFrameWriter(int output, std::string failureLine, const std::shared_ptr<ExitPath>& end,
                                             std::shared_ptr<Clock> clock,
                                             std::optional<std::string> instanceID = std::nullopt);

}  // namespace norvel2
