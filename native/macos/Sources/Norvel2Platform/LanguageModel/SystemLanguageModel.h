#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace norvel2 {

// The operating system's on-device language model, as the text processor uses it: whether it
// can be used, and one answer from a fresh session with instructions. On this OS the installed
// model reports itself unavailable; tests and simulations script their own.

enum class LanguageModelUseCase { general };
enum class LanguageModelGuardrails { standard, permissiveContentTransformations };

// Left unset, each takes the model's default.
struct LanguageModelGenerationOptions {
    std::optional<std::string> sampling;
    std::optional<double> temperature;
    std::optional<int> maximumResponseTokens;
};

class LanguageModelSession {
public:
    virtual ~LanguageModelSession() = default;
    // Blocks until the model has answered; throws the model's own error.
    virtual std::string respond(const std::string& prompt, const LanguageModelGenerationOptions& options) = 0;
};

class SystemLanguageModel {
public:
    virtual ~SystemLanguageModel() = default;

    // The operating system offers the language model framework at all (version 26 or later).
    virtual bool operatingSystemSupported() const = 0;
    // The default model is ready for use. Asked only when the system supports the framework.
    virtual bool defaultModelAvailable() const = 0;
    // A new session without tools, with the given instructions.
    virtual std::unique_ptr<LanguageModelSession> makeSession(LanguageModelUseCase useCase,
                                                              LanguageModelGuardrails guardrails,
                                                              const std::string& instructions) = 0;
};

// The model of this OS: the framework is absent.
std::shared_ptr<SystemLanguageModel> makeUnavailableSystemLanguageModel();

// The model the process uses; the unavailable one until a program installs another.
std::shared_ptr<SystemLanguageModel> systemLanguageModel();
void installSystemLanguageModel(std::shared_ptr<SystemLanguageModel> model);

// A deterministic in-memory model: availability as set, answers from a script.
class ScriptedSystemLanguageModel final : public SystemLanguageModel {
public:
    struct Request {
        LanguageModelUseCase useCase;
        LanguageModelGuardrails guardrails;
        std::string instructions;
        std::string prompt;
        LanguageModelGenerationOptions options;
        int session;  // 1 for the first session made, and so on
    };
    // Answers a request or throws the model's error.
    using Responder = std::function<std::string(const Request&)>;

    ScriptedSystemLanguageModel(bool operatingSystemSupported, bool defaultModelAvailable, Responder responder);

    bool operatingSystemSupported() const override;
    bool defaultModelAvailable() const override;
    std::unique_ptr<LanguageModelSession> makeSession(LanguageModelUseCase useCase, LanguageModelGuardrails guardrails,
                                                      const std::string& instructions) override;

    int sessionsMade() const;
    int availabilityQueries() const;

private:
    const bool supported_;
    const bool available_;
    const Responder responder_;
    mutable std::mutex lock_;
    int sessions_ = 0;
    mutable int availabilityQueries_ = 0;
};

}  // namespace norvel2
