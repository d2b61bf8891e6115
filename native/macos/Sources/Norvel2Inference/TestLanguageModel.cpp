/*
 * Builds a simulated system language model from a JSON script: the settings are read once,
 * captured by value in a responder, and every request then waits, throws or answers from them.
 */
#include "Norvel2Inference/TestLanguageModel.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "Norvel2Platform/LanguageModel/SystemLanguageModel.h"

namespace norvel2 {

std::shared_ptr<SystemLanguageModel> loadTestLanguageModel(const std::filesystem::path& script) {
    std::ifstream file(script);
    if (!file) throw std::runtime_error("cannot read the test language model script");
    // Parsing without exceptions yields a discarded value on malformed JSON, which is not an
    // object, so bad syntax throws the same error as a wrong shape.
    const nlohmann::json value = nlohmann::json::parse(file, nullptr, false);
    if (!value.is_object()) throw std::runtime_error("the test language model script is not a JSON object");

    const bool available = value.value("available", true);
    const bool fail = value.value("fail", false);
    const auto delay = std::chrono::milliseconds(value.value("delayMs", 0));
    std::optional<std::string> answer;
    // A missing or non-string "answer" leaves the prompt echoed in upper case, so the prompt "hi"
    // yields "HI".
    if (value.contains("answer") && value["answer"].is_string()) answer = value["answer"].get<std::string>();

    auto responder = [fail, delay, answer](const ScriptedSystemLanguageModel::Request& request) -> std::string {
        if (delay.count() > 0) std::this_thread::sleep_for(delay);  // the model's own thinking time
        // The delay comes first, so a failing script still takes its time before throwing.
        if (fail) throw std::runtime_error("scripted model failure");
        if (answer) return *answer;
        std::string text = request.prompt;
        // Each byte goes through unsigned char, since std::toupper on a negative char is
        // undefined.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return text;
    };
    return std::make_shared<ScriptedSystemLanguageModel>(true, available, responder);
}

}  // namespace norvel2
