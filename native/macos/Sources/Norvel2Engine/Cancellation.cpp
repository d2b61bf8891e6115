/*
 * Writes the decoder-progress diagnostic line once per token; the exchange lets only the first
 * caller through.
 */
#include "Norvel2Engine/Cancellation.h"

#include "Norvel2Platform/Diagnostics/Diagnostics.h"

namespace norvel2 {

void Cancellation::reportDecoderProgress() {
    if (decoderProgressReported_.exchange(true)) return;
    writeDiagnosticLine("INFERENCE_DECODER_PROGRESS");
}

}  // namespace norvel2
