// Models that need far more memory than the machine has, as a damaged download or a real model
// too large for the machine would: a whisper.cpp model file and a Sibilo folder whose model
// declares about a terabyte of weights (a hole in the file, so it takes no disk). whisper.cpp
// would abort the helper when the memory for them cannot be had; the helper answers
// "MODEL_LOAD_FAILED" at once, writes the one line that says why to standard error and goes on
// answering.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "HelperProcess.h"
#include "InferenceTestSupport.h"
#include "Norvel2Engine/Sibilo/WhisperCppPipeline.h"
#include "Norvel2Platform/Process/MemoryCeiling.h"
#include "TestModels/WhisperTestModel.h"

namespace norvel2::test {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(InferenceOversizedModelProcessTest, AModelFarLargerThanTheMachineIsRefusedAndTheHelperGoesOn) {
    ProfileFolder folder;
    struct Case {
        const char* engine;
        fs::path path;   // what "LoadModel" names
        fs::path model;  // the model file there
    };
    const std::vector<Case> cases = {
        {"whisperCpp", folder.profile() / "huge.bin", folder.profile() / "huge.bin"},
        {"sibilo", folder.profile() / "sibilo", folder.profile() / "sibilo" / WhisperCppPipeline::modelFileName},
    };
    for (const Case& c : cases) {
        fs::create_directories(c.model.parent_path());
        writeWhisperModel(c.model, WhisperModelOptions::beyondAnyMachine());
        if (fs::file_size(c.model) < 4 * currentMemoryCeiling().available) {
            GTEST_SKIP() << "the machine holds more than the largest model";
        }
    }

    auto helper = startHelper(folder);
    const auto id = readHello(helper);
    ASSERT_FALSE(id.empty()) << helper.diagnostics();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine);
        helper.send(id, "LoadModel", {{"modelId", "m"}, {"engine", c.engine}, {"path", c.path.string()}}, "load");
        const auto loading = helper.nextFrame(30s);
        ASSERT_TRUE(loading) << helper.diagnostics();
        EXPECT_EQ((*loading)["payload"]["state"], "loading");
        const auto answer = helper.nextFrame(30s);
        ASSERT_TRUE(answer) << "no answer: " << helper.diagnostics();
        EXPECT_EQ((*answer)["messageType"], "Error");
        EXPECT_EQ((*answer)["payload"]["code"], "MODEL_LOAD_FAILED");
        EXPECT_EQ((*answer)["requestId"], "load");

        helper.send(id, "Ping", {{"sequence", 7}}, "ping");
        const auto ping = helper.frameOfType("Ping", 10s);
        ASSERT_TRUE(ping) << "the helper no longer answers: " << helper.diagnostics();
        EXPECT_EQ((*ping)["requestId"], "ping");
    }

    // A model that fits loads as ever.
    helper.send(id, "LoadModel", {{"modelId", "m"}, {"engine", "whisperCpp"}, {"path", tinyWhisperModel().string()}},
                "ok");
    ASSERT_TRUE(helper.frameOfType("ModelProgress", 30s));
    const auto ready = helper.frameOfType("ModelProgress", 30s);
    ASSERT_TRUE(ready) << helper.diagnostics();
    EXPECT_EQ((*ready)["payload"]["state"], "ready");
    helper.send(id, "Shutdown", json::object(), "s");
    EXPECT_TRUE(helper.frameOfType("Ack", 30s));
    EXPECT_EQ(helper.waitExit(), 0);
    // "MODEL_MEMORY_SHORT:<need MiB>:<can be had MiB>:<bound>:<file>", once per refused model.
    std::string expected;
    for (const Case& c : cases) {
        expected += "MODEL_MEMORY_SHORT:<need>:<can be had>:<bound>:" + c.model.string() + "\n";
    }
    EXPECT_EQ(std::regex_replace(helper.diagnostics(), std::regex("MODEL_MEMORY_SHORT:[0-9]+:[0-9]+:[a-zA-Z]+:"),
                                 "MODEL_MEMORY_SHORT:<need>:<can be had>:<bound>:"),
              expected);
}

}  // namespace norvel2::test
