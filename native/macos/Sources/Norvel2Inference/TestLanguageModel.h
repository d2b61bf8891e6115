#pragma once

#include <filesystem>
#include <memory>

namespace norvel2 {

class SystemLanguageModel;

// Test hook: the process tests cannot reach a system language model, so the program can be
// started with NORVEL2_TEST_LANGUAGE_MODEL naming a JSON script for a simulated one. Only the
// environment the main process starts the helper with can set it; no message can.
//
// Script: {"available": bool, "answer": text (default: the prompt in upper case),
//          "delayMs": number (time the model takes), "fail": bool (the model throws)}.
// Throws std::runtime_error when the file cannot be read or is not such an object.
std::shared_ptr<SystemLanguageModel> loadTestLanguageModel(const std::filesystem::path& script);

inline constexpr const char* testLanguageModelVariable = "NORVEL2_TEST_LANGUAGE_MODEL";

}  // namespace norvel2
