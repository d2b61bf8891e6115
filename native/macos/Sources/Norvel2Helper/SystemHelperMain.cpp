#include "Norvel2Helper/SystemHelperMain.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "Norvel2Contract/FrameWriter.h"
#include "Norvel2Helper/DesktopPorts.h"
#include "Norvel2Helper/SystemHelperArguments.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "Norvel2Helper/TestMainBlock.h"
#include "Norvel2Helper/TypedSystemHost.h"
#include "Norvel2Host/FrameOutput.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/NameTagging/SimulatedNameTagger.h"
#include "Norvel2System/Volume/SystemOutputVolume.h"

namespace norvel2 {

int runSystemHelper(int argc, char** argv) {
    const auto parsed = parseSystemHelperArguments(std::vector<std::string>(argv, argv + argc));
    if (const auto* error = std::get_if<SystemHelperArgumentError>(&parsed)) {
        writeDiagnosticLine(error->line);
        return 64;
    }
    const auto& arguments = std::get<SystemHelperArguments>(parsed);

    const auto output = openFrameOutput("TYPED_FRAME_WRITE_FAILED");
    if (!output) return FrameWriter::failureStatus;

    // This OS has no desktop to serve; the helper runs on the simulated one.
    auto desktop = SimulatedDesktop::make(systemClock());
    std::unique_ptr<TestDesktopControl> control;
    if (const char* path = std::getenv(testDesktopControlVariable); path != nullptr && *path != '\0') {
        try {
            control = std::make_unique<TestDesktopControl>(desktop, path);
        } catch (...) {
            writeDiagnosticLine("INVALID_ARGUMENTS");
            return 64;
        }
    }

    TypedSystemHost::Options options;
    options.owner = arguments.owner;
    options.permittedTargetPID = arguments.permittedTargetPID;
    options.output = *output;
    options.ports = desktopSystemPorts(desktop);
    options.targets = desktopTargetPlatform(desktop);
    options.contextReaders.nameTagger = desktop->component<SimulatedNameTagger>();
    // The output volume through the system's automation tool, one script at a time on the
    // host's volume queue; where the tool does not exist every request answers unavailable.
    auto volume = std::make_shared<SystemOutputVolume>(OutputVolumeRunner::standard(&OutputVolumeRunner::osascript));
    auto state = [](const OutputVolumeState& read) {
        return VolumeRequests::State{read.deviceID, read.volume, read.muted};
    };
    options.volume.read = [volume, state] { return state(volume->read()); };
    options.volume.write = [volume, state](const std::string& deviceID, double level, bool muted) {
        return state(volume->write(deviceID, level, muted));
    };
    options.volume.resumeRefusedWrite = [volume] { return volume->resumeRefusedWrite(); };
    auto host = TypedSystemHost::make(std::move(options));
    host->start(STDIN_FILENO);

    std::unique_ptr<SignalPipe> mainBlock;
    if (arguments.permittedTargetPID) mainBlock = installTestMainBlock(RunLoop::main());

    RunLoop::main().run();
    return 0;  // the loop runs until one of the host's exits
}

}  // namespace norvel2
