/*
 * Maps inference failure kinds to wire codes, and reads a caught exception as one of those kinds
 * according to the work that failed. inferenceWireError gives each kind its own code, all with one
 * shared message. inferenceErrorKind rethrows the exception to test its type.
 */
#include "Norvel2Inference/InferenceErrors.h"

#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Text/AppleTextProcessor.h"

namespace norvel2 {

WireError inferenceWireError(InferenceErrorKind kind) {
    constexpr std::string_view message = "Lokale Erkennung fehlgeschlagen.";
    switch (kind) {
        case InferenceErrorKind::unknownCommand:
            return {"UNKNOWN_COMMAND", message};
        case InferenceErrorKind::sessionUnavailable:
            return {"SESSION_UNAVAILABLE", message};
        case InferenceErrorKind::cancelled:
            return {"CANCELLED", message};
        case InferenceErrorKind::noSpeech:
            return {"NO_SPEECH", message};
        case InferenceErrorKind::transcriptionFailed:
            return {"TRANSCRIPTION_FAILED", message};
        case InferenceErrorKind::textProcessingUnavailable:
            return {"TEXT_PROCESSING_UNAVAILABLE", message};
        case InferenceErrorKind::textProcessingFailed:
            return {"TEXT_PROCESSING_FAILED", message};
        case InferenceErrorKind::modelLoadFailed:
            return {"MODEL_LOAD_FAILED", message};
    }
    // Reached only for a value outside the enumerators, such as a cast integer, which then reads
    // as a transcription failure.
    return {"TRANSCRIPTION_FAILED", message};
}

InferenceErrorKind inferenceErrorKind(const std::exception_ptr& error, InferenceWork work) {
    // A load is judged before the rethrow, so even a cancellation reads as modelLoadFailed.
    if (work == InferenceWork::modelLoad) return InferenceErrorKind::modelLoadFailed;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return InferenceErrorKind::cancelled;
    } catch (const EngineError& engineError) {
        // An engine error other than noSpeech, or noSpeech met during text work, falls through to
        // the general failure below.
        if (work == InferenceWork::transcription && engineError.code() == EngineError::noSpeech) {
            return InferenceErrorKind::noSpeech;
        }
    } catch (const AppleTextError&) {
        if (work == InferenceWork::textProcessing) return InferenceErrorKind::textProcessingUnavailable;
    } catch (...) {
        // Any other error is the work's general failure, answered with its code below.
    }
    // Text work gets its own failure here; modelLoad never reaches this line because it returned
    // above.
    return work == InferenceWork::transcription ? InferenceErrorKind::transcriptionFailed
                                                : InferenceErrorKind::textProcessingFailed;
}

}  // namespace norvel2
