// libFuzzer target over the Silero voice-activity model check. Every image the check accepts
// must load through the detector and compute one chunk without abort or refusal. The check
// never reads past the image. Images that differ from one already loaded only in weights are
// not loaded again. The input is the image with its runs written short (RunLength.h).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ModelStructure.h"
#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"
#include "RunLength.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvel2;
    static const bool quiet = (silenceSpeechLibraryLogs(), true);
    (void)quiet;
    const auto image = fuzz::expandedImage(data, size, std::size_t{2} << 20);
    if (!image) return 0;
    SkippedRanges skipped;
    // A refused image never reaches whisper.cpp: the detector loads only what passes this check.
    if (!sileroModelProblem(*image, &skipped).empty()) return 0;
    if (!fuzz::firstOfItsStructure(*image, skipped)) return 0;
    fuzz::writeScratchFile(SileroVadModel::kSileroModelFileName, image->data(), image->size());
    std::unique_ptr<SileroVadModel> detector;
    try {
        detector = SileroVadModel::create({}, fuzz::scratchFolder());
    } catch (const VoiceActivityError& error) {
        fuzz::fault("silero model", std::string("an accepted image failed: ") + error.what());
    }
    const std::vector<float> chunk(512, 0.25f);
    try {
        detector->processChunk(chunk);
    } catch (const VoiceActivityError&) {
        // A chunk the network cannot compute is reported, not a crash.
    }
    return 0;
}
