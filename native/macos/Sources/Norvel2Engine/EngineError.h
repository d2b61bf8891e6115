#pragma once

#include <exception>

namespace norvel2 {

// What the engines throw to the inference service. The service maps noSpeech to its
// no-speech reply and every other code to a failed transcription or load.
class EngineError : public std::exception {
public:
    enum Code {
        modelUnavailable,
        modelLoadFailed,
        invalidAudio,
        inferenceFailed,
        noSpeech,
    };

    explicit EngineError(Code code) noexcept : code_(code) {}

    Code code() const noexcept { return code_; }
    const char* what() const noexcept override;

    friend bool operator==(const EngineError& a, const EngineError& b) noexcept { return a.code_ == b.code_; }

private:
    Code code_;
};

// The name of a code as it appears in code and logs ("noSpeech").
const char* engineErrorName(EngineError::Code code) noexcept;

}  // namespace norvel2
