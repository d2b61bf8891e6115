#pragma once

// Standard output set up for frames, and the frame writer each helper owns: a fresh instance
// id and the helper's own failure line ("FRAME_WRITE_FAILED", "TYPED_FRAME_WRITE_FAILED").

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Norvel2Host/FrameWriter.h"

namespace norvel2 {

// SIGPIPE ignored (a closed pipe is a failed write, not a dead process), then a private
// duplicate of fd 1 for frames with fd 1 pointed at standard error. When the descriptors
// cannot be set up, writes `failureLine` and gives none: the helper then exits with
// FrameWriter::failureStatus.
std::optional<int> openFrameOutput(std::string_view failureLine);

// A writer on `output` whose instance id is a fresh random UUID in upper-case text.
std::unique_ptr<FrameWriter> makeFrameWriter(int output, std::string failureLine, FrameWriter::Hooks hooks = {});

}  // namespace norvel2
