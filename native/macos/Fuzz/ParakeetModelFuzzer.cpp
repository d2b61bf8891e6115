// libFuzzer target over the Parakeet model check. Every image the check accepts must load in
// the library and get a decoder state (what the engine does before its first decode) without
// abort. The check itself never reads past the image (the sanitizers see to it). Images that
// differ from one already loaded only in weights are not loaded again.
#include <cstdint>
#include <span>
#include <string>

#include <parakeet.h>

#include "FuzzSupport.h"
#include "ModelStructure.h"
#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Engine/SpeechModelCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvel2;
    static const bool quiet = (silenceSpeechLibraryLogs(), true);
    (void)quiet;
    SkippedRanges skipped;
    if (!parakeetModelProblem(std::span<const unsigned char>(data, size), &skipped).empty()) return 0;
    if (!fuzz::firstOfItsStructure({data, size}, skipped)) return 0;
    parakeet_context_params params = parakeet_context_default_params();
    params.use_gpu = false;
    parakeet_context* context =
        parakeet_init_from_buffer_with_params_no_state(const_cast<std::uint8_t*>(data), size, params);
    if (context == nullptr) fuzz::fault("parakeet model", "the library refused an image the check accepted");
    parakeet_state* state = parakeet_init_state(context);
    if (state == nullptr) fuzz::fault("parakeet model", "no decoder state for an image the check accepted");
    parakeet_free_state(state);
    parakeet_free(context);
    return 0;
}
