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
#include "Norvel2Host/ExitStatus.h"
#include "Norvel2Host/HelperStart.h"
#include "Norvel2Platform/Desktop/SimulatedDesktop.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Process/SignalPipe.h"
#include "Norvel2Platform/Process/StandardOutputGuard.h"
#include "Norvel2System/Paste/ClipboardTransaction.h"

namespace norvel2 {

int runSystemHelper(int argc, char** argv) {
    const auto parsed = parseSystemHelperArguments(std::vector<std::string>(argv, argv + argc));
    if (const auto* error = std::get_if<SystemHelperArgumentError>(&parsed)) {
        writeDiagnosticLine(error->line);
        return afterDiagnosticLines(ExitStatus::invalidArguments);
    }
    const auto& arguments = std::get<SystemHelperArguments>(parsed);

    // Signals are taken from here on, before any other thread exists: a test's SIGUSR1 that
    // comes before the loop runs waits for it, and a termination signal gives the user's
    // clipboard back before the process dies of it (once the start below has wired the end).
    std::unique_ptr<SignalPipe> mainBlock;
    if (arguments.permittedTargetPID) mainBlock = installTestMainBlock(RunLoop::main());
    ExitPath::Options endOptions;
    endOptions.mainLoop = &RunLoop::main();
    endOptions.signals = processEndingSignals();
    endOptions.giveBackLimit = ClipboardTransaction::finishReadLimit;
    if (mainBlock) std::erase(endOptions.signals, SIGUSR1);
    const auto exitPath = makeHelperEnd(std::move(endOptions));

    const int output = guardStandardOutput();

    // This OS has no desktop to serve; the helper runs on the simulated one.
    auto desktop = SimulatedDesktop::make(systemClock());
    TestDesktopSetup setup;
    if (auto refused = setup.prepare(*desktop)) {
        writeDiagnosticLine(*refused);
        return afterDiagnosticLines(ExitStatus::invalidArguments);
    }
    std::shared_ptr<TestDesktopControl> control;
    if (const auto& path = setup.controlPath()) {
        // A signal between making the socket and registering its removal must not leave it.
        ExitPath::EndHold hold(*exitPath);
        try {
            control = std::make_shared<TestDesktopControl>(desktop, *path);
        } catch (const std::exception& error) {
            writeDiagnosticLine(setup.controlRefused(error));
            return afterDiagnosticLines(ExitStatus::invalidArguments);
        }
        // No end of the process leaves the socket behind for the next helper on that path.
        exitPath->addLastStep([control] { control->removeSocket(); });
    }

    TypedSystemHost::Options options;
    options.owner = arguments.owner;
    options.permittedTargetPID = arguments.permittedTargetPID;
    options.output = output;
    options.exitPath = exitPath;
    wireSimulatedDesktop(options, desktop, RunLoop::main());
    auto host = TypedSystemHost::make(std::move(options));
    startThroughEnd(*exitPath, [&] { host->start(STDIN_FILENO); });

    RunLoop::main().run();
    return ExitStatus::orderly;  // the loop runs until one of the host's exits
}

}  // namespace norvel2
