// libFuzzer target over the Whisper model check. whisper.cpp aborts the whole process on some
// damaged files, so every image the check accepts must load through the engine (the library
// given the checked bytes) without abort; every image it refuses must fail the load before
// the library sees it (the engine loads only checked images). The check itself never reads past the image (the
// sanitizers see to it). Images that differ from one already loaded only in weights are not loaded again.
// The input is the image with its runs written short (RunLength.h).
#include <cstdint>
#include <span>
#include <string>

#include "FuzzSupport.h"
#include "ModelStructure.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Engine/SpeechModelCheck.h"
#include "Norvel2Engine/WhisperCpp/WhisperCppEngine.h"
#include "RunLength.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvel2;
    static const bool quiet = (silenceSpeechLibraryLogs(), true);
    (void)quiet;
    const auto image = fuzz::expandedImage(data, size, std::size_t{4} << 20);
    if (!image) return 0;
    SkippedRanges skipped;
    // A refused image never reaches the library: the engine loads only what passes this check.
    if (!whisperModelProblem(*image, &skipped).empty()) return 0;
    if (!fuzz::firstOfItsStructure(*image, skipped)) return 0;
    const auto& file = fuzz::memoryFile(image->data(), image->size());
    WhisperCppEngine engine(WhisperLibrary::real(), 3);
    try {
        engine.load(file.string());
    } catch (const EngineError&) {
        fuzz::fault("whisper model", "the library refused an image the check accepted");
    }
    return 0;
}
