/*
 * Runs the inference helper process: it parses the command-line arguments, protects standard
 * output, and can swap in a test language model named by an environment variable. It then builds
 * an InferenceService and starts it through a helper exit path. Finally it hands the service
 * standard input to run on.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Norvel2Host/DiagnosticLines.h"
#include "Norvel2Host/ExitPath.h"
#include "Norvel2Host/ExitStatus.h"
#include "Norvel2Host/HelperStart.h"
#include "Norvel2Inference/InferenceArguments.h"
#include "Norvel2Inference/InferenceService.h"
#include "Norvel2Inference/TestLanguageModel.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/LanguageModel/SystemLanguageModel.h"
#include "Norvel2Platform/Process/StandardOutputGuard.h"

namespace {

int runInferenceHelper(int argc, char** argv) {
    using namespace norvel2;
    // The whole argv goes to the parser, program name included; an empty result means the
    // arguments were rejected.
    auto arguments = parseInferenceArguments(std::vector<std::string>(argv, argv + argc));
    if (!arguments) {
        writeDiagnosticLine("INVALID_ARGUMENTS");
        return afterDiagnosticLines(ExitStatus::invalidArguments);
    }

    // The descriptor returned here becomes the service's output, so this has to happen before the
    // service is built.
    const int output = guardStandardOutput();

    // An unset variable and an empty one both mean no test model, and the platform's system
    // language model stays in place.
    if (const char* script = std::getenv(testLanguageModelVariable); script != nullptr && *script != '\0') {
        try {
            installSystemLanguageModel(loadTestLanguageModel(script));
        } catch (const std::exception& error) {
            // Resource shortages go up to runHelper; any other failure to load or install the
            // script is reported the same way as bad arguments.
            if (isResourceShortage(error)) throw;
            writeDiagnosticLine("INVALID_ARGUMENTS");
            return afterDiagnosticLines(ExitStatus::invalidArguments);
        }
    }

    // The signals keep their dispositions: this helper holds nothing of the user's to give back.
    InferenceService::Options options;
    options.directory = std::move(arguments->directory);
    options.mainProcessID = arguments->mainProcessID;
    options.output = output;
    // The same exit path goes to the service and wraps its start, so a failure during start leaves
    // through it.
    const auto exitPath = makeHelperEnd({});
    options.exitPath = exitPath;
    auto service = InferenceService::make(std::move(options));
    startThroughEnd(*exitPath, [&] { service->start(); });
    // run is handed standard input once start has returned through the exit path.
    service->run(STDIN_FILENO);
}

}  // namespace

int main(int argc, char** argv) { return norvel2::runHelper(argc, argv, runInferenceHelper); }
