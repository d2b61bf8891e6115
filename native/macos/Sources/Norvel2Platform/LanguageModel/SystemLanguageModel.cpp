/*
 * Holds the process-wide language model and two implementations of it: one that reports neither
 * support nor availability and throws on any session request, and a scripted one for tests. The
 * installed model lives in a function-local static guarded by `installedLock`, and
 * `systemLanguageModel` returns a shared_ptr copy, so a caller keeps its model alive even after
 * another is installed. The scripted model numbers each session under its own lock and gives every
 * session a request template; each `respond` fills that template with the prompt and options and
 * then calls the shared responder.
 */
#include "Norvel2Platform/LanguageModel/SystemLanguageModel.h"

#include <stdexcept>
#include <utility>

namespace norvel2 {

namespace {

// Both availability checks answer false, so a caller that checks them first never reaches the
// throw in `makeSession`.
class UnavailableSystemLanguageModel final : public SystemLanguageModel {
public:
    bool operatingSystemSupported() const override { return false; }
    bool defaultModelAvailable() const override { return false; }
    std::unique_ptr<LanguageModelSession> makeSession(LanguageModelUseCase, LanguageModelGuardrails,
                                                      const std::string&) override {
        throw std::runtime_error("the system language model is not available");
    }
};

std::mutex installedLock;
// The static is initialised on the first call with the unavailable model, so a model is installed
// before any program installs one.
std::shared_ptr<SystemLanguageModel>& installed() {
    static std::shared_ptr<SystemLanguageModel> model = makeUnavailableSystemLanguageModel();
    return model;
}

// Keeps the use case, guardrails, instructions and session number fixed when the session is made;
// only the prompt and options change per call.
class ScriptedSession final : public LanguageModelSession {
public:
    ScriptedSession(ScriptedSystemLanguageModel::Request base, ScriptedSystemLanguageModel::Responder responder)
        : base_(std::move(base)), responder_(std::move(responder)) {}
    std::string respond(const std::string& prompt, const LanguageModelGenerationOptions& options) override {
        // Copying per call leaves `base_` unchanged, so two calls on one session each pass only
        // their own prompt and options, under the same session number.
        ScriptedSystemLanguageModel::Request request = base_;
        request.prompt = prompt;
        request.options = options;
        return responder_(request);
    }

private:
    ScriptedSystemLanguageModel::Request base_;
    ScriptedSystemLanguageModel::Responder responder_;
};

}  // namespace

std::shared_ptr<SystemLanguageModel> makeUnavailableSystemLanguageModel() {
    return std::make_shared<UnavailableSystemLanguageModel>();
}

std::shared_ptr<SystemLanguageModel> systemLanguageModel() {
    std::lock_guard guard(installedLock);
    return installed();
}

void installSystemLanguageModel(std::shared_ptr<SystemLanguageModel> model) {
    std::lock_guard guard(installedLock);
    // A null model puts the unavailable one back, so `systemLanguageModel` never returns null.
    installed() = model ? std::move(model) : makeUnavailableSystemLanguageModel();
}

ScriptedSystemLanguageModel::ScriptedSystemLanguageModel(bool operatingSystemSupported, bool defaultModelAvailable,
                                                         Responder responder)
    : supported_(operatingSystemSupported), available_(defaultModelAvailable), responder_(std::move(responder)) {}

bool ScriptedSystemLanguageModel::operatingSystemSupported() const { return supported_; }

// Every query is counted, including those that answer false; the method is const, so the counter
// is mutable.
bool ScriptedSystemLanguageModel::defaultModelAvailable() const {
    std::lock_guard guard(lock_);
    ++availabilityQueries_;
    return available_;
}

std::unique_ptr<LanguageModelSession> ScriptedSystemLanguageModel::makeSession(LanguageModelUseCase useCase,
                                                                               LanguageModelGuardrails guardrails,
                                                                               const std::string& instructions) {
    int session;
    {
        std::lock_guard guard(lock_);
        // The increment is made under the lock, so concurrent calls get distinct numbers 1, 2, 3
        // and so on; the session itself is built after the lock is released.
        session = ++sessions_;
    }
    // Prompt and options stay empty here and are filled by each `respond`.
    return std::make_unique<ScriptedSession>(Request{useCase, guardrails, instructions, {}, {}, session}, responder_);
}

int ScriptedSystemLanguageModel::sessionsMade() const {
    std::lock_guard guard(lock_);
    return sessions_;
}

int ScriptedSystemLanguageModel::availabilityQueries() const {
    std::lock_guard guard(lock_);
    return availabilityQueries_;
}

}  // namespace norvel2
