#include "Norvel2Helper/SystemHelperMain.h"

#include <signal.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "Norvel2Helper/SimulatedDesktopWiring.h"
#include "Norvel2Helper/SystemHelperArguments.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "Norvel2Helper/TestDesktopSetup.h"
#include "Norvel2Helper/TestMainBlock.h"
#include "Norvel2Helper/TypedSystemHost.h"
#include "Norvel2Host/DiagnosticLines.h"
#include "Norvel2Host/ExitPath.h"
#include "Norvel2Host/FrameOutput.h"
#include "Norvel2Host/FrameWriter.h"
#include "Norvel2Host/HelperStart.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Process/SignalPipe.h"

namespace norvel2 {

int runSystemHelper(int argc, char** argv) {
    const auto parsed = parseSystemHelperArguments(std::vector<std::string>(argv, argv + argc));
    if (const auto* error = std::get_if<SystemHelperArgumentError>(&parsed)) {
        writeDiagnosticLine(error->line);
        return afterDiagnosticLines(64);
    }
    const auto& arguments = std::get<SystemHelperArguments>(parsed);

    // Signals are taken from here on, before any other thread exists: a test's SIGUSR1 that
    // comes before the loop runs waits for it, and a termination signal gives the user's
    // clipboard back before the process dies of it.
    std::unique_ptr<SignalPipe> mainBlock;
    if (arguments.permittedTargetPID) mainBlock = installTestMainBlock(RunLoop::main());
    std::vector<int> endingSignals = processEndingSignals();
    if (mainBlock) std::erase(endingSignals, SIGUSR1);
    // Lives as long as the process, as every end needs it.
    const auto exitPath = ExitPath::make({.mainLoop = &RunLoop::main(),
                                          .clock = systemClock(),
                                          .bound = std::chrono::seconds(2),
                                          .end = {},
                                          .diagnostic = {},
                                          .signals = std::move(endingSignals)});

    const auto output = openFrameOutput("TYPED_FRAME_WRITE_FAILED");
    if (!output) return afterDiagnosticLines(FrameWriter::failureStatus);

    // This OS has no desktop to serve; the helper runs on the simulated one.
    auto desktop = SimulatedDesktop::make(systemClock());
    TestDesktopSetup setup;
    if (auto refused = setup.prepare(*desktop)) {
        writeDiagnosticLine(*refused);
        return afterDiagnosticLines(64);
    }
    std::shared_ptr<TestDesktopControl> control;
    if (const auto& path = setup.controlPath()) {
        // A signal between making the socket and registering its removal must not leave it.
        ExitPath::EndHold hold(*exitPath);
        try {
            control = std::make_shared<TestDesktopControl>(desktop, *path);
        } catch (const std::exception& error) {
            writeDiagnosticLine(setup.controlRefused(error));
            return afterDiagnosticLines(64);
        }
        // No end of the process leaves the socket behind for the next helper on that path.
        exitPath->addLastStep([control] { control->removeSocket(); });
    }

    TypedSystemHost::Options options;
    options.owner = arguments.owner;
    options.permittedTargetPID = arguments.permittedTargetPID;
    options.output = *output;
    options.exitPath = exitPath;
    wireSimulatedDesktop(options, desktop, RunLoop::main());
    auto host = TypedSystemHost::make(std::move(options));
    startThroughEnd(*exitPath, [&] { host->start(STDIN_FILENO); });

    RunLoop::main().run();
    return 0;  // the loop runs until one of the host's exits
}

}  // namespace norvel2
