// Models that need more memory than the process can get, for each kind of model: a file whose
// header declares far more weights than the machine holds (the weights a hole, so the file takes
// no disk), a sound small model loaded under address-space and data limits lower than its
// weights, and one weighed against a container's memory limit lower than its weights. The speech
// libraries abort the whole process when they cannot allocate a model's weights; each kind's
// loader refuses such a model with its own error before the library allocates anything, and
// loads the next model as ever.

#include "CgroupTree.h"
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
#include "Norvel2Platform/Process/MemoryCeiling.h"
#include "Norvel2Platform/Process/SystemFile.h"
#include "SanitizerBuild.h"
#include "TemporaryFolder.h"
#include "TestModels/ParakeetTestModel.h"
#include "TestModels/SileroVadTestModel.h"
#include "TestModels/WhisperTestModel.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace norvel2;
namespace fs = std::filesystem;

namespace {

// A Whisper model of a few MB, mostly its token embedding.
WhisperModelOptions smallWhisperModel() { return {.writtenTextTokens = 256, .state = 64, .hollow = true}; }

// A Parakeet model of about 13 MB.
ParakeetModelOptions smallParakeetModel() { return {.state = 256, .layers = 2, .hollow = true}; }

// One kind of model and the loader the helper uses for it.
struct ModelKind {
    const char* name;
    // The file the kind's loader reads inside its model folder, and the check of its structure.
    std::string fileName;
    ModelStructureCheck check;
    // Writes a sound model into `file`, far larger than any machine when `huge`; none where the
    // kind's dimensions are fixed.
    std::function<void(const fs::path& file, bool huge)> write;
    bool canBeHuge;
    // Loads the model in `folder` through the kind's loader: true when loaded, false when the
    // loader refused it with its own error; anything else escapes.
    std::function<bool(const fs::path& folder)> load;
};

const std::vector<ModelKind>& modelKinds() {
    static const std::vector<ModelKind> kinds = {
        {"whisper.cpp engine", "model.bin", whisperModelProblem,
         [](const fs::path& file, bool huge) {
             writeWhisperModel(file, huge ? WhisperModelOptions::beyondAnyMachine() : smallWhisperModel());
         },
         true,
         [](const fs::path& folder) {
             WhisperCppEngine engine(WhisperLibrary::real(), 1);
             try {
                 engine.load((folder / "model.bin").string());
             } catch (const EngineError& error) {
                 if (error.code() != EngineError::modelLoadFailed) throw;
                 return false;
             }
             return engine.loaded();
         }},
        {"Sibilo pipeline", WhisperCppPipeline::modelFileName, whisperModelProblem,
         [](const fs::path& file, bool huge) {
             writeWhisperModel(file, huge ? WhisperModelOptions::beyondAnyMachine() : smallWhisperModel());
         },
         true,
         [](const fs::path& folder) {
             try {
                 return WhisperCppPipeline::load(folder.string(), fs::path(NORVEL2_SOURCE_DIR), 1) != nullptr;
             } catch (const WhisperPipelineError&) {
                 return false;
             }
         }},
        {"Parakeet recogniser", ParakeetTransducerRecognizer::weightsFileName, parakeetModelProblem,
         [](const fs::path& file, bool huge) {
             writeParakeetModel(file, huge ? ParakeetModelOptions::beyondAnyMachine() : smallParakeetModel());
         },
         true,
         [](const fs::path& folder) {
             ParakeetModelSet models;
             models.folder = folder;
             ParakeetTransducerRecognizer recognizer(1);
             try {
                 recognizer.loadModels(models);
             } catch (const TransducerError&) {
                 return false;
             }
             return recognizer.makeDecoderState(recognizer.decoderLayerCount()) != nullptr;
         }},
        {"Silero voice-activity model", SileroVadModel::kSileroModelFileName, sileroModelProblem,
         [](const fs::path& file, bool) { writeSileroVadModel(file); }, false,
         [](const fs::path& folder) {
             try {
                 return SileroVadModel::create({}, folder) != nullptr;
             } catch (const VoiceActivityError&) {
                 return false;
             }
         }},
    };
    return kinds;
}

// Why the checked load refuses `file`, its cgroup limits read through `cgroups`; none when it
// would hand it to the library.
std::optional<ModelLoadError::Reason> refusal(const fs::path& file, ModelStructureCheck check,
                                              const CgroupSources& cgroups = {}) {
    try {
        CheckedModelLoad model(file, check, std::numeric_limits<std::uint64_t>::max(), cgroups);
    } catch (const ModelLoadError& error) {
        return error.reason();
    }
    return std::nullopt;
}

// What a child process forked to load under a limit reports.
enum Outcome : int {
    refusedThenLoaded = 0,
    loadedUnderTheLimit = 10,
    refusedWithoutTheLimit = 11,
    limitNotSet = 12,
    escaped = 13,
    refusedForAnotherReason = 14,
};

// Runs `body` in a child process forked from this one: its exit status, or 128 + the signal
// that ended it (a library's abort).
int outcomeInChild(const std::function<Outcome()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        Outcome outcome = escaped;
        try {
            outcome = body();
        } catch (...) {
            // Reported by the status: `escaped` tells the parent an exception left the body.
        }
        ::_exit(outcome);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(OversizedModelTest, AModelFarLargerThanTheMachineIsRefusedAndTheNextLoads) {
    silenceSpeechLibraryLogs();
    const std::uint64_t machine = currentMemoryCeiling().available;
    for (const ModelKind& kind : modelKinds()) {
        if (!kind.canBeHuge) continue;
        SCOPED_TRACE(kind.name);
        test::TemporaryFolder folder;
        const fs::path file = folder / kind.fileName;
        kind.write(file, true);
        if (fs::file_size(file) < 4 * machine) GTEST_SKIP() << "the machine holds more than the largest model";
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_LT(static_cast<std::uint64_t>(info.st_blocks) * 512, std::uint64_t{64} << 20) << "not a sparse file";
        EXPECT_EQ(refusal(file, kind.check), ModelLoadError::Reason::tooLarge);
        EXPECT_FALSE(kind.load(folder.path()));

        kind.write(file, false);
        EXPECT_TRUE(kind.load(folder.path()));
    }
}

TEST(OversizedModelTest, AModelBeyondTheProcessLimitsIsRefusedAndLoadsOnceTheyAreRaised) {
    silenceSpeechLibraryLogs();
    struct Limit {
        const char* name;
        int resource;
        const char* usage;  // what counts against it, in the process's status
    };
    const std::vector<Limit> limits = {
        {"address space", RLIMIT_AS, "VmSize"},
        {"data", RLIMIT_DATA, "VmData"},
    };
    for (const ModelKind& kind : modelKinds()) {
        test::TemporaryFolder folder;
        const fs::path file = folder / kind.fileName;
        kind.write(file, false);
        // Room for what the check itself takes, far less than the weights.
        const std::uint64_t room = fs::file_size(file) / 4;
        for (const Limit& limit : limits) {
            // A sanitizer's allocator maps its own memory in pieces larger than the room a small
            // model leaves under the data limit, and dies of it: that row would weigh the
            // sanitizer, not the check.
            if (test::sanitizerBuild && limit.resource == RLIMIT_DATA) continue;
            SCOPED_TRACE(std::string(kind.name) + " under the " + limit.name + " limit");
            const int outcome = outcomeInChild([&] {
                rlimit original{};
                if (::getrlimit(limit.resource, &original) != 0) return limitNotSet;
                rlimit lowered = original;
                const auto used = processStatusBytes(readSystemFile("/proc/self/status").value_or(""), limit.usage);
                if (!used) return limitNotSet;
                lowered.rlim_cur = *used + room;
                if (::setrlimit(limit.resource, &lowered) != 0) return limitNotSet;
                const bool tooLarge = refusal(file, kind.check) == ModelLoadError::Reason::tooLarge;
                const bool loadedUnder = kind.load(folder.path());
                if (::setrlimit(limit.resource, &original) != 0) return limitNotSet;
                if (loadedUnder) return loadedUnderTheLimit;
                if (!tooLarge) return refusedForAnotherReason;
                return kind.load(folder.path()) ? refusedThenLoaded : refusedWithoutTheLimit;
            });
            EXPECT_EQ(outcome, refusedThenLoaded) << "0: refused, then loaded; 10: loaded under the limit; 11: "
                                                     "refused without it; 12: no limit set; 13: an exception "
                                                     "escaped; 14: refused as other than too large; 128 + n: "
                                                     "ended by signal n";
        }
    }
}

// The process's cgroup as a fixture tree: a limit that leaves less than the weights refuses the
// model, one that leaves more or none lets it through to the library, which loads it.
TEST(OversizedModelTest, AModelBeyondTheCgroupMemoryLimitIsRefusedAndLoadsWithoutIt) {
    silenceSpeechLibraryLogs();
    for (const ModelKind& kind : modelKinds()) {
        SCOPED_TRACE(kind.name);
        test::TemporaryFolder folder;
        const fs::path file = folder / kind.fileName;
        kind.write(file, false);
        // What the container's limit leaves: room for the check, far less than the weights, far
        // less than the machine.
        const std::uint64_t room = fs::file_size(file) / 4;
        ASSERT_LT(room, currentMemoryCeiling().available);
        struct Limit {
            const char* name;
            std::string memoryMax;
            std::optional<ModelLoadError::Reason> refusal;
        };
        const std::vector<Limit> limits = {
            {"no limit", "max\n", std::nullopt},
            {"a limit above the weights", std::to_string(fs::file_size(file) * 2 + room) + "\n", std::nullopt},
            {"a limit below the weights", std::to_string(room + room) + "\n", ModelLoadError::Reason::tooLarge},
        };
        for (const Limit& limit : limits) {
            SCOPED_TRACE(limit.name);
            const test::CgroupTree cgroup("0::/job\n", test::unifiedCgroupMount,
                                          {{"sys/fs/cgroup/job/memory.max", limit.memoryMax},
                                           {"sys/fs/cgroup/job/memory.current", std::to_string(room) + "\n"},
                                           {"sys/fs/cgroup/job/memory.swap.max", "0\n"}});
            EXPECT_EQ(refusal(file, kind.check, cgroup.sources()), limit.refusal);
        }
        EXPECT_TRUE(kind.load(folder.path()));
    }
}
