#pragma once

#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Platform/LanguageModel/SystemLanguageModel.h"

#include <exception>
#include <string>

namespace norvel2 {

// The system language model cannot be used on this machine.
class AppleTextError : public std::exception {
public:
    enum Code { unavailable };
    explicit AppleTextError(Code code = unavailable) noexcept : code_(code) {}
    Code code() const noexcept { return code_; }
    const char* what() const noexcept override { return "unavailable"; }

private:
    Code code_;
};

// Rewrites a dictated text with the system language model, following the main process's
// system prompt. Stateless; calls may run concurrently.
namespace AppleTextProcessor {

bool available(const SystemLanguageModel& model);
bool available();  // with the process's installed model

// The model's answer, unchanged. Throws CancellationError when the task is cancelled before
// the call or while the model answers (the answer is dropped), AppleTextError when the model
// cannot be used, and the model's own error unchanged.
std::string process(SystemLanguageModel& model, const std::string& text, const std::string& systemPrompt,
                    const Cancellation& task);
std::string process(const std::string& text, const std::string& systemPrompt, const Cancellation& task);

}  // namespace AppleTextProcessor

}  // namespace norvel2
