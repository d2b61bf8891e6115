#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Inference/InferenceArguments.h"
#include "Norvel2Inference/InferenceService.h"
#include "Norvel2Inference/TestLanguageModel.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/LanguageModel/SystemLanguageModel.h"
#include "Norvel2Platform/Process/SignalPipe.h"
#include "Norvel2Platform/Process/StandardOutputGuard.h"

int main(int argc, char** argv) {
    using namespace norvel2;
    const auto arguments = parseInferenceArguments(std::vector<std::string>(argv, argv + argc));
    if (!arguments) {
        writeDiagnosticLine("INVALID_ARGUMENTS");
        return 64;
    }

    ignoreBrokenPipeSignal();
    silenceSpeechLibraryLogs();
    int output = -1;
    try {
        output = guardStandardOutput();
    } catch (...) {
        writeDiagnosticLine("FRAME_WRITE_FAILED");
        return 70;
    }

    if (const char* script = std::getenv(testLanguageModelVariable); script != nullptr && *script != '\0') {
        try {
            installSystemLanguageModel(loadTestLanguageModel(script));
        } catch (...) {
            writeDiagnosticLine("INVALID_ARGUMENTS");
            return 64;
        }
    }

    InferenceService::Options options;
    options.directory = arguments->directory;
    options.mainProcessID = arguments->mainProcessID;
    options.output = output;
    auto service = InferenceService::make(std::move(options));
    service->start();
    service->run(STDIN_FILENO);
}
