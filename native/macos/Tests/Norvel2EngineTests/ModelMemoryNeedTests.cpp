// A model's memory need as the libraries allocate it, and its refusal when the need is more than
// can be had: the formulas on dimension sets that differ in what dominates them, the library log
// lines the compute buffers are read from (pinned to the library release), and a refused load
// through the registry, which writes one line, leaves no model and loads the same model once the
// memory is there.

#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/ModelMemoryNeed.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "Norvel2Engine/SpeechLibraryLog.h"
#include "TemporaryFolder.h"
#include "TestModels/ParakeetTestModel.h"
#include "TestModels/WhisperTestModel.h"

#include <gtest/gtest.h>

#include <parakeet.h>
#include <whisper.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace norvel2;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// The published base model's dimensions, and a model of 640 states and 7 layers each way.
WhisperDimensions baseDimensions() { return {51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80, 1}; }
WhisperDimensions widerDimensions() { return {51865, 1500, 640, 10, 7, 448, 640, 10, 7, 80, 1}; }

WhisperDimensions with(WhisperDimensions m, const std::function<void(WhisperDimensions&)>& change) {
    change(m);
    return m;
}

constexpr WhisperDecoding engineDecoding{16384, 5, 4};

}  // namespace

// Each row changes one dimension or setting of a model and says by how much, in bytes, the need
// it drives changes: the library's caches, buffers and rows counted by hand.
TEST(ModelMemoryNeedTest, EachDimensionMovesTheNeedByWhatTheLibraryAllocatesForIt) {
    const ComputeBufferSizes buffers = {{"conv", 20 * MiB}, {"encode", 30 * MiB}, {"cross", 5 * MiB}};
    struct Row {
        const char* name;
        WhisperDimensions before, after;
        WhisperDecoding decodingBefore, decodingAfter;
        bool firstTranscription;  // else the load's need
        std::int64_t residentChange;
    };
    const WhisperDimensions wide = widerDimensions();
    const std::vector<Row> rows = {
        // Self (448 -> 512 cells) and cross (1500 -> 1536 cells) caches, keys and values in 16 bits.
        {"one text layer more adds its two caches", with(wide, [](auto& m) { m.textLayers = 6; }), wide, engineDecoding,
         engineDecoding, false, 2 * 640 * (512 + 1536) * 2},
        {"an audio layer more adds nothing but its weights", with(wide, [](auto& m) { m.audioLayers = 6; }), wide,
         engineDecoding, engineDecoding, false, 0},
        // The caches of the 640-state, 7-layer model: 39 MiB made resident at load.
        {"the wider model's caches over the base model's", baseDimensions(), wide, engineDecoding, engineDecoding,
         false,
         (2 * 640 * 7 * (512 + 1536) * 2 + 2 * 640 * 1536 * 2) - (2 * 512 * 6 * (512 + 1536) * 2 + 2 * 512 * 1536 * 2)},
        {"128 mel bins add nothing but their filters and weights", wide, with(wide, [](auto& m) { m.mels = 128; }),
         engineDecoding, engineDecoding, false, 0},
        // The spectrogram's 30 s of padding: 3000 frames of 48 more bins, 32 bits each.
        {"128 mel bins add their spectrogram's padding at the first transcription", wide,
         with(wide, [](auto& m) { m.mels = 128; }), engineDecoding, engineDecoding, true, 48LL * 3000 * 4},
        // The encoder's widest product converts 4 x 640 values at each of 1500 positions: 16 bits
        // each for F16 weights, 34 bytes per 32 for Q8_0.
        {"a quantized type converts its products for less", wide, with(wide, [](auto& m) { m.fileType = 7; }),
         engineDecoding, engineDecoding, true, -(2560LL * 1500 * 2 - 2560LL * 1500 * 34 / 32)},
        {"32-bit weights convert nothing", wide, with(wide, [](auto& m) { m.fileType = 0; }), engineDecoding,
         engineDecoding, true, -(2560LL * 1500 * 2)},
        // Sampling fallback: best_of 5 frees the self cache (512 cells) and makes it 7 times.
        {"a decode that cannot fall back to sampling keeps its self cache",
         wide,
         wide,
         {16384, 1, 4},
         engineDecoding,
         true,
         6LL * (2 * 640 * 7 * 512 * 2) + 4LL * 51865 * 20},
        // The longest batch: a prompt of half the text context (224 tokens, its marker included)
        // against 60 tokens and the marker, each with its four start tokens, a row of logits each.
        {"a prompt of 60 tokens needs fewer logits rows",
         wide,
         wide,
         engineDecoding,
         {60, 5, 4},
         true,
         -(224LL - 61) * 51865 * 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto need = [&](const WhisperDimensions& m, const WhisperDecoding& d) {
            return row.firstTranscription ? whisperFirstTranscriptionNeed(m, d, buffers)
                                          : whisperLoadNeed(m, 100 * MiB);
        };
        const MemoryNeed before = need(row.before, row.decodingBefore);
        const MemoryNeed after = need(row.after, row.decodingAfter);
        EXPECT_EQ(static_cast<std::int64_t>(after.resident) - static_cast<std::int64_t>(before.resident),
                  row.residentChange);
        // The load maps all it makes resident and more; the first transcription writes buffers the
        // load mapped.
        if (!row.firstTranscription) {
            EXPECT_GE(after.mapped, after.resident);
        }
    }
}

TEST(ModelMemoryNeedTest, TheComputeBuffersAndTheComputeThreadsCountOnlyWhereTheyAreFirstTouchedOrMapped) {
    const WhisperDimensions m = widerDimensions();
    const MemoryNeed without = whisperFirstTranscriptionNeed(m, engineDecoding, {});
    const MemoryNeed with =
        whisperFirstTranscriptionNeed(m, engineDecoding, {{"conv", 20 * MiB}, {"encode", 30 * MiB}});
    // Resident at the first decode, mapped since the load: the load's address space holds them.
    EXPECT_GT(with.resident - without.resident, 40 * MiB);
    EXPECT_LE(with.resident - without.resident, 50 * MiB);
    EXPECT_EQ(with.mapped, without.mapped);
    // Each thread beyond the calling one has a stack mapped, of which a decode touches little.
    // The decoder's buffer holds the whole text context's batch (448 tokens); the longest batch
    // passed (224 prompt tokens and 4 start tokens) writes its share.
    const MemoryNeed decode = whisperFirstTranscriptionNeed(m, engineDecoding, {{"decode", 448 * MiB}});
    EXPECT_NEAR(static_cast<double>(decode.resident - without.resident) / MiB, 228.0, 1.0);
    const MemoryNeed eightThreads = whisperFirstTranscriptionNeed(m, {16384, 5, 8}, {});
    EXPECT_GT(eightThreads.mapped, without.mapped);
    EXPECT_LT(eightThreads.resident - without.resident, MiB);
}

// A Parakeet state's buffers are sized for the whole audio context and mapped as it is made; a
// recording writes them only as far as its frames reach, which the recording's need counts.
TEST(ModelMemoryNeedTest, AParakeetDecodeMapsItsBuffersForTheWholeContextAndWritesItsState) {
    const ParakeetDimensions published{8192, 3000, 1024, 8, 24, 128, 1, 512, 8, 256, 9, 640, 2, 5, 10};
    const ComputeBufferSizes buffers = {{"encode", 300 * MiB}, {"decode", 2 * MiB}};
    const MemoryNeed decode = parakeetDecodeNeed(published, 4, buffers);
    EXPECT_LT(decode.resident, 32 * MiB);
    // The buffers and the logits reserved for every position: mapped, not resident.
    EXPECT_GE(decode.mapped - decode.resident, 302 * MiB + std::uint64_t{8192} * 3000 * 4);
    const MemoryNeed load = parakeetLoadNeed(published, 1200 * MiB);
    EXPECT_GE(load.resident, 1200 * MiB);
    EXPECT_LT(load.resident, 1200 * MiB + 64 * MiB);
}

TEST(ModelMemoryNeedTest, OnlyComputeBufferLinesAreNoted) {
    SpeechLibraryComputeBuffers buffers;
    buffers.note("whisper_init_state: compute buffer (conv)   =   12.34 MB\n");
    buffers.note("whisper_init_state: compute buffer (encode) =    0.00 MB\n");
    buffers.note("parakeet_init_state: compute buffer (encode) =    1.00 MB\n");
    buffers.note("whisper_init_state: kv self size  =    9.18 MB\n");
    buffers.note("whisper_init_state: compute buffer (cross)  = lots MB\n");
    buffers.note("whisper_init_state: compute buffer (decode) =   3.00 GB\n");
    const ComputeBufferSizes expected = {{"conv", 12'345'000}, {"encode", 5'000 + 1'005'000}};
    EXPECT_EQ(buffers.bytes(), expected);
}

// whisper.cpp 1.9.1 tells the compute buffers' sizes only in these log lines; a release that
// words them otherwise, or drops one, leaves the first transcription's need short.
TEST(ModelMemoryNeedTest, TheLibrariesReportEveryComputeBufferInTheirLog) {
    silenceSpeechLibraryLogs();
    test::TemporaryFolder folder;
    const fs::path whisperFile = folder / "whisper.bin";
    writeWhisperModel(whisperFile, {.writtenTextTokens = 256, .state = 64, .hollow = true});
    {
        SpeechLibraryComputeBuffers buffers;
        whisper_context_params params = whisper_context_default_params();
        params.flash_attn = true;
        whisper_context* context = whisper_init_from_file_with_params(whisperFile.c_str(), params);
        ASSERT_NE(context, nullptr);
        whisper_free(context);
        std::set<std::string> names;
        for (const auto& [name, bytes] : buffers.bytes()) {
            names.insert(name);
            EXPECT_GT(bytes, 0u) << name;
        }
        EXPECT_EQ(names,
                  std::set<std::string>(std::begin(whisperComputeBufferNames), std::end(whisperComputeBufferNames)));
    }
    const fs::path parakeetFile = folder / "parakeet.bin";
    writeParakeetModel(parakeetFile, {});
    {
        SpeechLibraryComputeBuffers buffers;
        parakeet_context_params params = parakeet_context_default_params();
        params.use_gpu = false;
        parakeet_context* context = parakeet_init_from_file_with_params(parakeetFile.c_str(), params);
        ASSERT_NE(context, nullptr);
        parakeet_free(context);
        std::set<std::string> names;
        for (const auto& [name, bytes] : buffers.bytes()) {
            names.insert(name);
            EXPECT_GT(bytes, 0u) << name;
        }
        EXPECT_EQ(names,
                  std::set<std::string>(std::begin(parakeetComputeBufferNames), std::end(parakeetComputeBufferNames)));
    }
}

namespace {

// A registry whose whisperCpp engine reads what can be had from `meminfo`.
std::unique_ptr<EngineRegistry> registryReading(const fs::path& profile, const fs::path& meminfo) {
    EngineRegistryOptions options;
    options.processorCount = 3;
    options.whisperMemory.meminfo = meminfo;
    return std::make_unique<EngineRegistry>(profile, EngineComponents{}, options);
}

void writeAvailable(const fs::path& meminfo, std::uint64_t bytes) {
    std::ofstream(meminfo) << "MemTotal:       67108864 kB\nMemFree:          102400 kB\nMemAvailable:   "
                           << bytes / 1024 << " kB\nSwapFree:              0 kB\n";
}

std::string mebibytesUp(std::uint64_t bytes) { return std::to_string((bytes + MiB - 1) / MiB); }

}  // namespace

// The machine's available memory between the model's needs: short of the load's need, the load
// is refused before the library sees the file; short of the first transcription's, after the
// library made its model, which is then freed. Either way one line says why, no model stays
// loaded, and the same model loads once the memory is there.
TEST(ModelMemoryNeedTest, AModelWhoseNeedIsMoreThanCanBeHadIsRefusedWithOneLineAndNothingLoaded) {
    silenceSpeechLibraryLogs();
    test::TemporaryFolder folder;
    const fs::path model = folder / "model:with:colons.bin";
    writeWhisperModel(model, {.writtenTextTokens = 256, .state = 64, .hollow = true});
    const fs::path meminfo = folder / "meminfo";
    writeAvailable(meminfo, std::uint64_t{64} << 30);
    auto registry = registryReading(folder.path(), meminfo);
    registry->load(EngineKind::whisperCpp, model.string());
    const std::optional<ModelMemoryNeed> need = registry->modelNeed();
    ASSERT_TRUE(need);
    ASSERT_GT(need->firstTranscription.resident, need->load.resident + 2 * MiB);
    registry->unload();
    EXPECT_FALSE(registry->modelNeed());

    struct Row {
        const char* name;
        std::uint64_t available;
        std::uint64_t refusedNeed;
    };
    const std::vector<Row> rows = {
        {"short of the load's need", need->load.resident - MiB - 1, need->load.resident},
        {"short of the first transcription's need", need->load.resident + MiB, need->firstTranscription.resident},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeAvailable(meminfo, row.available);
        testing::internal::CaptureStderr();
        try {
            registry->load(EngineKind::whisperCpp, model.string());
            ADD_FAILURE() << "loaded";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.code(), EngineError::modelLoadFailed);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "MODEL_MEMORY_SHORT:" + mebibytesUp(row.refusedNeed) + ":" +
                                                              std::to_string(row.available / MiB) +
                                                              ":available:" + model.string() + "\n");
        EXPECT_EQ(registry->modelKey(), "");
        EXPECT_FALSE(registry->modelNeed());
        EXPECT_EQ(registry->unusedModelWorkingMemory().resident, 0u);
        EXPECT_THROW(
            registry->transcribe(std::vector<float>(16000, 0.1f), "en", {}, false, std::make_shared<Cancellation>()),
            EngineError);
    }

    writeAvailable(meminfo, need->load.resident + need->firstTranscription.resident);
    registry->load(EngineKind::whisperCpp, model.string());
    EXPECT_EQ(registry->modelKey(), model.string());
}

// The first transcription's need is the model's unused working memory until it has run: the
// library keeps the buffers it took for the next.
TEST(ModelMemoryNeedTest, TheFirstTranscriptionsNeedIsUnusedUntilItHasRun) {
    silenceSpeechLibraryLogs();
    test::TemporaryFolder folder;
    const fs::path model = folder / "model.bin";
    writeWhisperModel(model, {.writtenTextTokens = 256, .state = 64, .hollow = true});
    EngineRegistryOptions options;
    options.processorCount = 3;
    EngineRegistry registry(folder.path(), EngineComponents{}, options);
    EXPECT_EQ(registry.unusedModelWorkingMemory().resident, 0u);
    registry.load(EngineKind::whisperCpp, model.string());
    const auto need = registry.modelNeed();
    ASSERT_TRUE(need);
    EXPECT_EQ(registry.unusedModelWorkingMemory().resident, need->firstTranscription.resident);
    EXPECT_EQ(registry.unusedModelWorkingMemory().mapped, need->firstTranscription.mapped);
    std::mt19937 noise(7);
    std::uniform_real_distribution<float> sample(-0.3f, 0.3f);
    std::vector<float> samples(16000);
    for (float& s : samples) s = sample(noise);
    registry.transcribe(samples, "en", {}, false, std::make_shared<Cancellation>());
    EXPECT_EQ(registry.unusedModelWorkingMemory().resident, 0u);
    EXPECT_TRUE(registry.modelNeed());
    registry.unload();
    EXPECT_FALSE(registry.modelNeed());
}
