/*
 * Maps each EngineError code to its own name as text, and what() returns that same name, so logs
 * show "noSpeech" rather than a number.
 */
#include "Norvel2Engine/EngineError.h"

namespace norvel2 {

const char* engineErrorName(EngineError::Code code) noexcept {
    switch (code) {
        case EngineError::modelUnavailable:
            return "modelUnavailable";
        case EngineError::modelLoadFailed:
            return "modelLoadFailed";
        case EngineError::invalidAudio:
            return "invalidAudio";
        case EngineError::inferenceFailed:
            return "inferenceFailed";
        case EngineError::noSpeech:
            return "noSpeech";
    }
    // Reached only for a value outside the five listed codes, such as an integer cast to Code,
    // because every listed code returns inside the switch.
    return "unknown";
}

const char* EngineError::what() const noexcept { return engineErrorName(code_); }

}  // namespace norvel2
