/*
 * Builds one sound model file per engine with the test model writers, then rewrites it through a
 * fixed list of damages and checks that the whisper.cpp engine, the Sibilo pipeline and the
 * Parakeet recogniser each load the sound bytes and refuse every damaged variant with their own
 * error type. A refusal must leave nothing loaded: the reused whisper.cpp engine reports unloaded,
 * and a fresh recogniser still refuses to make decoder state. The last test compares the message
 * of a bare CheckedModelLoad against the message each engine's load throws, for a missing file and
 * for a file of noise, across the Sibilo, Parakeet and Silero model kinds.
 */
#include "Norvel2Engine/CheckedModelLoad.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Parakeet/ParakeetTransducerRecognizer.h"
#include "Norvel2Engine/Sibilo/WhisperCppPipeline.h"
#include "Norvel2Engine/Sibilo/WhisperPipeline.h"
#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Engine/SpeechModelCheck.h"
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"
#include "Norvel2Engine/VoiceActivity/SpeechProbabilityModel.h"
#include "Norvel2Engine/WhisperCpp/WhisperCppEngine.h"
#include "TemporaryFolder.h"
#include "TestModels/ParakeetTestModel.h"
#include "TestModels/WhisperTestModel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace norvel2;
namespace fs = std::filesystem;

namespace {

// One way of spoiling a sound model file; `sound` cases leave it as written.
struct Damage {
    // Shown through SCOPED_TRACE, so a failure names the damage that caused it.
    const char* name;
    // True only for the untouched copy; the tests then expect a successful load instead of a
    // refusal.
    bool sound;
    // Maps the sound file's bytes to the bytes written for this case.
    std::function<std::string(const std::string&)> apply;
};

// Takes the bytes by value, so the caller's sound copy stays intact; offset + 4 must lie within
// the string.
std::string withInt32(std::string bytes, std::size_t offset, std::int32_t value) {
    // Writes in host byte order, the same order the test model writers use for the header fields
    // read here.
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    return bytes;
}

// Bytes that start like a model file and go on as noise.
std::string magicThenNoise(std::size_t size) {
    // Precondition: size is at least four, since the magic fills the first four bytes.
    std::string bytes(size, '\0');
    const std::uint32_t magic = 0x67676d6c;
    std::memcpy(bytes.data(), &magic, sizeof magic);
    // A fixed seed makes the noise identical on every run, so a failure can be reproduced.
    std::uint32_t noise = 7;
    for (std::size_t i = sizeof magic; i < size; ++i) {
        // A linear congruential step; only the top eight bits of the state are kept for each byte,
        // because the low bits of such a generator repeat quickly.
        noise = noise * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(noise >> 24);
    }
    return bytes;
}

// weightTypeOffset: where the header keeps the file's weight type.
std::vector<Damage> damages(std::size_t weightTypeOffset) {
    // "sound" is listed first, so the whisper.cpp test has a loaded engine before every damaged
    // load and can see that a refusal drops it. The offset cases give 44 for Whisper (4 + 10·4)
    // and 28 for Parakeet (4 + 6·4).
    return {
        {"sound", true, [](const std::string& b) { return b; }},
        {"empty", false, [](const std::string&) { return std::string(); }},
        {"header only", false, [](const std::string& b) { return b.substr(0, 64); }},
        {"cut in half", false, [](const std::string& b) { return b.substr(0, b.size() / 2); }},
        {"last byte missing", false, [](const std::string& b) { return b.substr(0, b.size() - 1); }},
        {"unknown weight type", false, [=](const std::string& b) { return withInt32(b, weightTypeOffset, 99); }},
        {"negative weight type", false, [=](const std::string& b) { return withInt32(b, weightTypeOffset, -1); }},
        {"noise after the magic", false, [](const std::string& b) { return magicThenNoise(b.size()); }},
    };
}

// Whisper header: magic, then ten dimensions, then the weight type.
constexpr std::size_t whisperWeightTypeOffset = 4 + 10 * 4;
// Parakeet header: magic, then six dimensions, then the weight type.
constexpr std::size_t parakeetWeightTypeOffset = 4 + 6 * 4;

// Writes a small model with a 64-token text context, then reads it back so that every damage
// starts from the same in-memory copy.
std::string soundWhisperModel(const fs::path& folder) {
    WhisperModelOptions options;
    options.textContext = 64;
    writeWhisperModel(folder / "sound.bin", options);
    return test::TemporaryFolder::read(folder / "sound.bin");
}

// One engine serves every case, so a failed load that follows the successful one must also unload
// it (checked after the catch).
TEST(DamagedSpeechModelTest, WhisperCppEngineRefusesDamagedFilesAndLoadsSoundOnes) {
    silenceSpeechLibraryLogs();
    test::TemporaryFolder folder;
    const std::string sound = soundWhisperModel(folder.path());
    WhisperCppEngine engine(WhisperLibrary::real(), 4);
    for (const Damage& damage : damages(whisperWeightTypeOffset)) {
        SCOPED_TRACE(damage.name);
        const fs::path file = folder.path() / "model.bin";
        // Every case overwrites the same file path, so no earlier case's bytes remain.
        test::TemporaryFolder::write(file, damage.apply(sound));
        if (damage.sound) {
            engine.load(file.string());
            EXPECT_TRUE(engine.loaded());
            continue;
        }
        // Any exception other than EngineError escapes and fails the test, as does a load that
        // returns normally.
        try {
            engine.load(file.string());
            ADD_FAILURE() << "loaded";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.code(), EngineError::modelLoadFailed);
        }
        EXPECT_FALSE(engine.loaded());
    }
}

// Each case rewrites the single model file that the pipeline looks for inside the folder; the
// source directory is passed as the tokenizer folder.
TEST(DamagedSpeechModelTest, SibiloPipelineRefusesDamagedFilesAndLoadsSoundOnes) {
    test::TemporaryFolder folder;
    const std::string sound = soundWhisperModel(folder.path());
    const fs::path modelFolder = folder.path() / "sibilo";
    for (const Damage& damage : damages(whisperWeightTypeOffset)) {
        SCOPED_TRACE(damage.name);
        test::TemporaryFolder::write(modelFolder / WhisperCppPipeline::modelFileName, damage.apply(sound));
        if (damage.sound) {
            const auto pipeline = WhisperCppPipeline::load(modelFolder.string(), fs::path(NORVEL2_SOURCE_DIR), 1);
            ASSERT_NE(pipeline, nullptr);
            // A positive token context shows that the header was actually read, and not just that
            // a pipeline object exists.
            EXPECT_GT(pipeline->maximumTokenContext(), 0);
            continue;
        }
        EXPECT_THROW(WhisperCppPipeline::load(modelFolder.string(), fs::path(NORVEL2_SOURCE_DIR), 1),
                     WhisperPipelineError);
    }
}

// A new recogniser for each case keeps state from an earlier load out of the check that a refusal
// leaves nothing behind.
TEST(DamagedSpeechModelTest, ParakeetRecognizerRefusesDamagedFilesAndLoadsSoundOnes) {
    test::TemporaryFolder folder;
    writeParakeetModel(folder.path() / "sound.bin");
    const std::string sound = test::TemporaryFolder::read(folder.path() / "sound.bin");
    const fs::path modelFolder = folder.path() / "parakeet";
    ParakeetModelSet models;
    models.folder = modelFolder;
    for (const Damage& damage : damages(parakeetWeightTypeOffset)) {
        SCOPED_TRACE(damage.name);
        test::TemporaryFolder::write(modelFolder / ParakeetTransducerRecognizer::weightsFileName, damage.apply(sound));
        ParakeetTransducerRecognizer recognizer;
        if (damage.sound) {
            recognizer.loadModels(models);
            // Asking for all decoder layers succeeds only once the weights are in place.
            EXPECT_NE(recognizer.makeDecoderState(recognizer.decoderLayerCount()), nullptr);
            continue;
        }
        EXPECT_THROW(recognizer.loadModels(models), TransducerError);
        // Nothing half-loaded stays behind.
        EXPECT_THROW(recognizer.makeDecoderState(1), TransducerError);
    }
}

// A refused model is worded once, by the checked load: each engine's own error carries those
// words unchanged, naming the file and what is wrong with it.
TEST(DamagedSpeechModelTest, EachEnginePassesARefusalOnInTheCheckedLoadsWords) {
    test::TemporaryFolder folder;
    const fs::path sibilo = folder.path() / "sibilo", parakeet = folder.path() / "parakeet",
                   vad = folder.path() / "vad";
    ParakeetModelSet models;
    models.folder = parakeet;
    struct Kind {
        const char* name;
        fs::path file;
        ModelStructureCheck check;
        std::function<void()> load;
    };
    const Kind kinds[] = {
        {"Sibilo pipeline", sibilo / WhisperCppPipeline::modelFileName, whisperModelProblem,
         [&] { WhisperCppPipeline::load(sibilo.string(), fs::path(NORVEL2_SOURCE_DIR), 1); }},
        {"Parakeet recogniser", parakeet / ParakeetTransducerRecognizer::weightsFileName, parakeetModelProblem,
         [&] { ParakeetTransducerRecognizer(1).loadModels(models); }},
        {"Silero voice-activity model", vad / SileroVadModel::kSileroModelFileName, sileroModelProblem,
         [&] { SileroVadModel::create({}, vad); }},
    };
    struct Content {
        const char* name;
        std::optional<std::string> bytes;  // none: no file
        const char* why;
    };
    const Content contents[] = {{"missing", std::nullopt, "unreadable ("},
                                {"noise", magicThenNoise(4096), "damaged ("}};
    for (const Kind& kind : kinds) {
        for (const Content& content : contents) {
            SCOPED_TRACE(std::string(kind.name) + ", " + content.name);
            std::error_code ignored;
            // Errors are ignored so that the "missing" case also works when no file exists yet;
            // the removal also clears the previous round's noise.
            fs::remove(kind.file, ignored);
            if (content.bytes) test::TemporaryFolder::write(kind.file, *content.bytes);
            std::string refusal;
            try {
                // Constructing the checked load is enough to run the structure check; if it throws
                // nothing, refusal stays empty and the prefix check below fails.
                CheckedModelLoad checked(kind.file, kind.check);
            } catch (const ModelLoadError& error) {
                refusal = error.what();
            }
            // rfind with position 0 only matches at the start, so this checks that the message
            // begins with the path, ": " and the reason.
            EXPECT_EQ(refusal.rfind(kind.file.string() + ": " + content.why, 0), 0u) << refusal;
            try {
                kind.load();
                ADD_FAILURE() << "loaded";
            } catch (const std::exception& error) {
                // Compares the whole text, not just the prefix.
                EXPECT_EQ(error.what(), refusal);
            }
        }
    }
}

}  // namespace
