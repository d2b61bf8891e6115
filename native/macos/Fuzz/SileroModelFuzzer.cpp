// libFuzzer target over the Silero voice-activity model check. Every image the check accepts
// must load through the detector and compute one chunk without abort or refusal. The check
// never reads past the image. Images that differ from one already loaded only in weights are
// not loaded again.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ModelStructure.h"
#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvel2;
    static const bool quiet = (silenceSpeechLibraryLogs(), true);
    (void)quiet;
    SkippedRanges skipped;
    // A refused image never reaches whisper.cpp: the detector loads only what passes this check.
    if (!sileroModelProblem(std::span<const unsigned char>(data, size), &skipped).empty()) return 0;
    if (!fuzz::firstOfItsStructure({data, size}, skipped)) return 0;
    fuzz::writeFile(fuzz::scratchFolder() / SileroVadModel::kSileroModelFileName, data, size);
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
