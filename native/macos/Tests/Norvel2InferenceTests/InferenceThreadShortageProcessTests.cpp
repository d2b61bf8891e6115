// The inference helper when no thread can be made: every request still gets its one answer,
// nothing of it stays behind, and the same request is served once threads can be had again.
// The helper runs in a pids cgroup of the test's own, whose limit the test lowers and lifts.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HelperProcess.h"
#include "InferenceTestSupport.h"
#include "Norvel2Engine/Parakeet/ParakeetTransducerRecognizer.h"
#include "PidsCgroup.h"
#include "RestrictedProcessors.h"
#include "TestModels/ParakeetTestModel.h"

namespace norvel2::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The work queue's thread, by the name Linux keeps of "Norvel2.inference".
constexpr const char* workThreadName = "Norvel2.inferen";

void expectRefusedAs(const std::optional<json>& frame, const std::string& code, const std::string& requestID) {
    ASSERT_TRUE(frame.has_value()) << "expected Error " << code;
    EXPECT_EQ((*frame)["messageType"], "Error") << frame->dump();
    EXPECT_EQ((*frame)["payload"]["code"], code);
    EXPECT_EQ((*frame)["requestId"], requestID);
}

void expectAnswer(const std::optional<json>& frame, const std::string& type, const std::string& requestID) {
    ASSERT_TRUE(frame.has_value()) << "expected " << type;
    EXPECT_EQ((*frame)["messageType"], type) << frame->dump();
    EXPECT_EQ((*frame)["requestId"], requestID);
}

bool hasThreadNamed(pid_t pid, const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) return true;
    }
    return false;
}

// A Parakeet model folder whose recogniser always says something, and a vocabulary model
// folder beside it; the "LoadModel" payload that names both and asks for the preload.
json parakeetLoad(const ProfileFolder& folder) {
    const fs::path model = folder.profile() / "parakeet";
    ParakeetModelOptions options;
    options.behaviour = ParakeetBehaviour::repeatsToken;
    const auto vocabulary = parakeetTestVocabulary(options.vocabularySize);
    json tokens = json::object();
    for (std::size_t i = 0; i < vocabulary.size(); ++i) tokens[std::to_string(i)] = vocabulary[i];
    for (const char* part :
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"})
        fs::create_directories(model / part);
    std::ofstream(model / "parakeet_vocab.json") << tokens.dump();
    writeParakeetModel(model / ParakeetTransducerRecognizer::weightsFileName, options);
    const fs::path vocabularyModel = folder.profile() / "vocabulary-model";
    fs::create_directories(vocabularyModel);
    std::ofstream(vocabularyModel / "vocab.json") << R"(["▁n","v","i","d","a"])";
    return {{"modelId", "parakeet"},
            {"engine", "parakeet"},
            {"path", model.string()},
            {"vocabularyModelPath", vocabularyModel.string()},
            {"hotwords", true}};
}

// The helper for `folder` in `cgroup`, on one processor: its speech libraries then compute on
// the thread that calls them and make no threads of their own.
std::unique_ptr<HelperProcess> startInCgroup(const ProfileFolder& folder, const PidsCgroup& cgroup,
                                             const std::vector<std::string>& environment) {
    const auto line = cgroup.joining({inferenceProgram(), folder.audio().string(), std::to_string(::getpid())});
    std::unique_ptr<HelperProcess> helper;
    onThreadWithProcessors(1, [&] {
        helper = std::make_unique<HelperProcess>(
            line.front(), HelperProcess::Options{.arguments = std::vector<std::string>(line.begin() + 1, line.end()),
                                                 .environment = environment});
    });
    return helper;
}

void expectLoaded(HelperProcess& helper, const std::string& requestID) {
    auto loading = helper.nextFrame(60s);
    ASSERT_NO_FATAL_FAILURE(expectAnswer(loading, "ModelProgress", requestID));
    EXPECT_EQ((*loading)["payload"]["state"], "loading");
    auto ready = helper.nextFrame(60s);
    ASSERT_NO_FATAL_FAILURE(expectAnswer(ready, "ModelProgress", requestID));
    EXPECT_EQ((*ready)["payload"]["state"], "ready") << helper.diagnostics();
}

void expectShutdown(HelperProcess& helper, const std::string& id) {
    helper.send(id, "Shutdown", json::object(), "s");
    expectAnswer(helper.nextFrame(30s), "Ack", "s");
    EXPECT_EQ(helper.waitExit(30s), 0);
}

TEST(InferenceThreadShortageProcessTest, RequestsWithoutAThreadAreAnsweredOnceAndServedOnceThreadsAreBack) {
    std::string reason;
    const auto cgroup = PidsCgroup::make(reason);
    if (!cgroup) GTEST_SKIP() << reason;
    ProfileFolder folder;
    const json load = parakeetLoad(folder);
    const std::vector<std::string> environment = {languageModelScript(folder, {{"available", true}})};

    // The fewest tasks with which the helper says hello: each thread it tries after that is
    // refused, its work queue's first.
    std::unique_ptr<HelperProcess> helper;
    std::string id;
    for (std::size_t tasks = 1; tasks <= 16 && id.empty(); ++tasks) {
        cgroup->limit(tasks);
        helper = startInCgroup(folder, *cgroup, environment);
        id = readHello(*helper);
        if (id.empty()) {
            ASSERT_TRUE(helper->waitExit(30s)) << helper->diagnostics();
        }
    }
    ASSERT_FALSE(id.empty()) << helper->diagnostics();
    ASSERT_FALSE(hasThreadNamed(helper->pid(), workThreadName));

    const auto session = newSessionID();
    const json transcribe = {{"sessionId", session},
                             {"audioPath", folder.writeRecording(session, 16000).string()},
                             {"vocabulary", {"Nvidia"}}};
    const json text = {{"sessionId", session}, {"text", "hallo welt"}, {"systemPrompt", "Korrigiere."}};
    // Twice: a refused request leaves nothing behind, so its session is not taken for busy.
    for (const std::string round : {"1", "2"}) {
        helper->send(id, "LoadModel", load, "l" + round);
        expectRefusedAs(helper->nextFrame(), "MODEL_LOAD_FAILED", "l" + round);
        helper->send(id, "Transcribe", transcribe, "t" + round);
        expectRefusedAs(helper->nextFrame(), "TRANSCRIPTION_FAILED", "t" + round);
        helper->send(id, "ProcessText", text, "p" + round);
        expectRefusedAs(helper->nextFrame(), "TEXT_PROCESSING_FAILED", "p" + round);
        // Requests that cannot fail for the main process are acknowledged as ever.
        const std::vector<std::pair<std::string, json>> acknowledged = {
            {"UnloadModel", json::object()},
            {"PrepareVocabulary", {{"vocabulary", {"Nvidia"}}}},
            {"CancelTranscription", {{"sessionId", session}}},
        };
        for (const auto& [type, payload] : acknowledged) {
            helper->send(id, type, payload, type + round);
            const auto ack = helper->nextFrame();
            ASSERT_NO_FATAL_FAILURE(expectAnswer(ack, "Ack", type + round));
            EXPECT_EQ((*ack)["payload"]["command"], type);
        }
    }

    cgroup->lift();
    helper->send(id, "LoadModel", load, "l3");
    ASSERT_NO_FATAL_FAILURE(expectLoaded(*helper, "l3"));
    helper->send(id, "Transcribe", transcribe, "t3");
    auto result = helper->nextFrame(60s);
    ASSERT_NO_FATAL_FAILURE(expectAnswer(result, "TranscriptionResult", "t3"));
    EXPECT_EQ((*result)["payload"]["sessionId"], session);
    helper->send(id, "ProcessText", text, "p3");
    expectAnswer(helper->nextFrame(30s), "TextProcessingResult", "p3");
    // Nothing refused before answers late.
    helper->send(id, "Ping", {{"sequence", 1}}, "ping");
    expectAnswer(helper->nextFrame(), "Ping", "ping");
    expectShutdown(*helper, id);
}

TEST(InferenceThreadShortageProcessTest, AVocabularyPreloadWithoutAThreadLeavesTheParakeetLoadStanding) {
    std::string reason;
    const auto cgroup = PidsCgroup::make(reason);
    if (!cgroup) GTEST_SKIP() << reason;
    ProfileFolder folder;
    const json load = parakeetLoad(folder);
    auto helper = startInCgroup(folder, *cgroup, {});
    const auto id = readHello(*helper);
    ASSERT_FALSE(id.empty()) << helper->diagnostics();
    // Every thread a load needs but the preload's is made first: the work queue's and the one
    // engine calls run on.
    helper->send(id, "UnloadModel", json::object(), "u");
    expectAnswer(helper->nextFrame(30s), "Ack", "u");
    cgroup->limit(cgroup->tasks());

    helper->send(id, "LoadModel", load, "l");
    ASSERT_NO_FATAL_FAILURE(expectLoaded(*helper, "l"));
    // The Parakeet engine answers (without a whisper.cpp model the request would fail), one
    // recording after another with the threads there are; the vocabulary cannot load and
    // leaves each text as it is.
    for (const std::string request : {"t1", "t2", "t3"}) {
        const auto session = newSessionID();
        helper->send(id, "Transcribe",
                     {{"sessionId", session},
                      {"audioPath", folder.writeRecording(session, 16000).string()},
                      {"vocabulary", {"Nvidia"}}},
                     request);
        expectAnswer(helper->nextFrame(60s), "TranscriptionResult", request);
    }

    cgroup->lift();
    helper->send(id, "PrepareVocabulary", {{"vocabulary", {"Nvidia"}}}, "v");
    expectAnswer(helper->nextFrame(30s), "Ack", "v");
    expectShutdown(*helper, id);
}

}  // namespace
}  // namespace norvel2::test
