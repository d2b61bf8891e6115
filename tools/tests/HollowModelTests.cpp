// Hollow test models: every tensor declared at full size, its data a hole in the file. The check
// the helper makes before loading reads them as sound models of that size, and they take almost
// no disk.

#include "ModelTestSupport.h"

#include "Norvel2Engine/CheckedModelFile.h"
#include "Norvel2Engine/ModelStructureReader.h"
#include "Norvel2Engine/SpeechModelCheck.h"
#include "TestModels/ParakeetTestModel.h"
#include "TestModels/WhisperTestModel.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace norvel2 {
namespace {

TEST(HollowTestModelTest, AHollowModelIsSoundAtItsFullSizeAndTakesAlmostNoDisk) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> write;
        std::string (*check)(ModelStructureReader&);
    };
    const std::vector<Case> cases = {
        {"Whisper", [](const auto& f) { writeWhisperModel(f, WhisperModelOptions::beyondAnyMachine()); },
         whisperModelProblem},
        {"Parakeet", [](const auto& f) { writeParakeetModel(f, ParakeetModelOptions::beyondAnyMachine()); },
         parakeetModelProblem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchFolder folder;
        const std::filesystem::path file = folder.file("model.bin");
        c.write(file);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_GT(static_cast<std::uint64_t>(info.st_size), std::uint64_t{500} << 30);
        EXPECT_LT(static_cast<std::uint64_t>(info.st_blocks) * 512, std::uint64_t{16} << 20);
        CheckedModelFile model(file);
        ModelStructureReader reader(model);
        EXPECT_EQ(c.check(reader), "");
        // All but a few megabytes of structure are weights.
        EXPECT_GT(reader.skippedBytes(), static_cast<std::uint64_t>(info.st_size) - (std::uint64_t{16} << 20));
    }
}

}  // namespace
}  // namespace norvel2
