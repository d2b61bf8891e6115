#include "Norvel2Host/FrameOutput.h"

#include <utility>

#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Process/SignalPipe.h"
#include "Norvel2Platform/Process/StandardOutputGuard.h"
#include "Norvel2Platform/Process/UUID.h"

namespace norvel2 {

std::optional<int> openFrameOutput(std::string_view failureLine) {
    ignoreBrokenPipeSignal();
    try {
        return guardStandardOutput();
    } catch (...) {
        writeDiagnosticLine(failureLine);
        return std::nullopt;
    }
}

std::unique_ptr<FrameWriter> makeFrameWriter(int output, std::string failureLine, FrameWriter::Hooks hooks) {
    return std::make_unique<FrameWriter>(output, makeUUIDString(), std::move(failureLine), std::move(hooks));
}

}  // namespace norvel2
