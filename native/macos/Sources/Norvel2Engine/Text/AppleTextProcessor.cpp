/*
 * Runs a text through the system language model. It checks cancellation and availability, opens a
 * new session with the given system prompt, and returns the reply as given. The overloads without
 * a model use the one systemLanguageModel gives the process.
 */
#include "Norvel2Engine/Text/AppleTextProcessor.h"

namespace norvel2::AppleTextProcessor {

bool available(const SystemLanguageModel& model) {
    return model.operatingSystemSupported() && model.defaultModelAvailable();
}

bool available() { return available(*systemLanguageModel()); }

std::string process(SystemLanguageModel& model, const std::string& text, const std::string& systemPrompt,
                    const Cancellation& task) {
    if (task.isCancelled()) throw CancellationError();
    if (!available(model)) throw AppleTextError(AppleTextError::unavailable);
    // A fresh session per request: no conversation carries over.
    auto session = model.makeSession(LanguageModelUseCase::general,
                                     LanguageModelGuardrails::permissiveContentTransformations, systemPrompt);
    const std::string answer = session->respond(text, LanguageModelGenerationOptions{});
    // Cancellation during respond is only seen after it returns; the answer is then dropped.
    if (task.isCancelled()) throw CancellationError();
    return answer;
}

std::string process(const std::string& text, const std::string& systemPrompt, const Cancellation& task) {
    const auto model = systemLanguageModel();
    return process(*model, text, systemPrompt, task);
}

}  // namespace norvel2::AppleTextProcessor
