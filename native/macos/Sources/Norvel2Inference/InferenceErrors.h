#pragma once

// The one place where the inference helper's failures become wire codes. Every "Error" it
// sends carries the same message; only the code differs.

#include <exception>

#include "Norvel2Host/WireError.h"

namespace norvel2 {

enum class InferenceErrorKind {
    unknownCommand,
    sessionUnavailable,
    cancelled,
    noSpeech,
    transcriptionFailed,
    textProcessingUnavailable,
    textProcessingFailed,
    modelLoadFailed,
};

// The work that failed decides how an exception reads: a load fails as a whole, whatever
// went wrong; a transcription or text task tells cancellation and its own errors apart.
enum class InferenceWork { modelLoad, transcription, textProcessing };

WireError inferenceWireError(InferenceErrorKind kind);

// What a caught exception (`error` must not be null) means for the reply to `work`.
InferenceErrorKind inferenceErrorKind(const std::exception_ptr& error, InferenceWork work);

}  // namespace norvel2
