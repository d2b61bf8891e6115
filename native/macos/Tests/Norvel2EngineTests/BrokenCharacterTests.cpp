// Recognisers emit text in byte-level pieces that can split a character, also across two
// segments. The transcript keeps every character that is whole once the pieces are joined, and
// only what is still broken becomes U+FFFD; it never fails the transcription.

#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/Parakeet/ParakeetEngine.h"
#include "Norvel2Engine/Sibilo/WhisperText.h"
#include "Norvel2Engine/WhisperCpp/WhisperCppEngine.h"
#include "ParakeetTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace norvel2;

namespace {

// The UTF-8 bytes of U+FFFD, spliced into the expected strings by literal concatenation.
#define REPLACEMENT "\xEF\xBF\xBD"

// `segments` are the pieces in the order the recogniser emits them; `text` is the expected
// transcript, without the leading space of the first piece.
struct SplitCase {
    const char* name;
    std::vector<const char*> segments;
    const char* text;
};

// "é" is C3 A9, "€" E2 82 AC, "😀" F0 9F 98 80.
const std::vector<SplitCase> kSplits = {
    {"whole", {" caf\xC3\xA9"}, "caf\xC3\xA9"},
    {"split across two segments", {" caf\xC3", "\xA9 au lait"}, "caf\xC3\xA9 au lait"},
    {"four bytes over three segments", {" smile \xF0\x9F", "\x98", "\x80!"}, "smile \xF0\x9F\x98\x80!"},
    {"cut off at the end", {" 5 \xE2\x82"}, "5 " REPLACEMENT},
    {"stray continuation byte", {" a\x80", "b"}, "a" REPLACEMENT "b"},
    {"broken in the middle, whole around it", {" \xC3\xA9t\xC3", "t\xC3\xA9"}, "\xC3\xA9t" REPLACEMENT "t\xC3\xA9"},
    {"only a broken piece", {" \xF0\x9F"}, REPLACEMENT},
    {"bytes no UTF-8 has", {" \xFF\xFEok"}, REPLACEMENT REPLACEMENT "ok"},
};

// The library's lambdas cannot capture, so they read the current case's pieces through this
// pointer; it is reset to null after the test.
std::vector<const char*>* segments = nullptr;

// Init returns a fixed non-null context, free does nothing and the full run returns 0; the segment
// count and texts come from `segments`, so the pieces are all that decides the transcript.
const WhisperLibrary kSegmentLibrary{
    [](const char*, whisper_context_params, WhisperLoadWeighing&) { return reinterpret_cast<whisper_context*>(0x1); },
    [](whisper_context*) {},
    [](whisper_context*, whisper_full_params, const float*, int) { return 0; },
    [](whisper_context*) { return static_cast<int>(segments->size()); },
    [](whisper_context*, int i) { return (*segments)[static_cast<size_t>(i)]; },
};

}  // namespace

TEST(BrokenCharacterTest, WhisperCppSegmentsAreJoinedThenRepaired) {
    WhisperCppEngine engine(kSegmentLibrary, 4);
    engine.load("/models/ggml.bin");
    for (const SplitCase& c : kSplits) {
        std::vector<const char*> pieces = c.segments;
        // Points the library at this case's copy, which stays alive through the transcribe call
        // below.
        segments = &pieces;
        EXPECT_EQ(engine.transcribe(std::vector<float>(1600, 0.0f), std::nullopt, {}, std::make_shared<Cancellation>()),
                  c.text)
            << c.name;
    }
    segments = nullptr;
}

TEST(BrokenCharacterTest, SibiloWindowTextKeepsTheTranscript) {
    // Within a window the pipeline has joined its segments already.
    for (const SplitCase& c : kSplits) {
        std::string joined;
        for (const char* piece : c.segments) joined += piece;
        // WhisperText::clean gets one already-joined string, so only the repair of broken bytes
        // and the trimming are tested here.
        EXPECT_EQ(WhisperText::clean({joined}), c.text) << c.name;
    }
}

TEST(BrokenCharacterTest, ParakeetTextKeepsTheTranscript) {
    test::TemporaryFolder folder;
    test::makeModelEntries(folder.path());
    auto script = std::make_shared<test::ScriptedRecognizer::Script>();
    ParakeetEngine::Dependencies dependencies;
    // Every recogniser shares `script`, so setting its answer inside the loop changes what the
    // loaded engine returns next.
    dependencies.makeRecognizer = [script] { return std::make_unique<test::ScriptedRecognizer>(script); };
    dependencies.preferredLanguages = [] { return std::vector<std::string>{}; };
    dependencies.ctcModels = std::make_shared<test::SimulatedCtcLoader>("hello");
    ParakeetEngine engine(std::move(dependencies));
    engine.load(folder.path().string(), std::nullopt, false);
    for (const SplitCase& c : kSplits) {
        std::string joined;  // the recogniser joins its segments
        for (const char* piece : c.segments) joined += piece;
        // Captures the joined text by value, so each case's answer keeps its own copy after
        // `joined` is gone.
        script->answer = [joined](const test::ScriptedRecognizer::Call&, std::stop_token) {
            return TransducerResult{joined, 0.5f, std::vector<TokenTiming>{}};
        };
        EXPECT_EQ(
            engine.transcribe(std::vector<float>(1600, 0.0f), std::nullopt, {}, std::make_shared<Cancellation>()).text,
            c.text)
            << c.name;
    }
}
