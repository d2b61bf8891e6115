#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "HelperProcess.h"
#include "InferenceTestSupport.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "SystemHelperTestSupport.h"

namespace norvel2::testing {
namespace {

using nlohmann::json;

std::optional<json> waitFor(HelperProcess& helper, const std::function<bool(const json&)>& match,
                            std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto frame = helper.nextFrame(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!frame) return std::nullopt;
        if (match(*frame)) return frame;
    }
    return std::nullopt;
}

// One dictation across both real helpers, the way scripts/main-job plays it: the shortcut on
// the simulated keyboard, the target captured, the recording transcribed, the transcript pasted
// into the field in front and verified there.
TEST(DictationProcessTest, TranscriptArrivesInTheFieldInFront) {
    ProfileFolder folder;
    const std::string session = newSessionID();
    const auto recording = folder.writeRecording(session, 16000);
    const auto controlPath = desktopControlPath("dictation");

    auto inference = startHelper(folder);
    const auto inferenceID = readHello(inference);
    HelperProcess system(systemHelperProgram(),
                         {.arguments = {"--typed", std::to_string(::getpid()), "x"},
                          .environment = {std::string(testDesktopControlVariable) + "=" + controlPath}});
    const auto systemID = readHello(system);
    ASSERT_FALSE(inferenceID.empty());
    ASSERT_FALSE(systemID.empty());

    DesktopControlClient control(controlPath);
    auto app = control.call({{"command", "launchApplication"}, {"name", "Notizen"}});
    auto field = control.call({{"command", "addTextField"}, {"pid", app["pid"]}});
    ASSERT_EQ(field["ok"], true) << field.dump();

    // The anchor lets the tap report keys; the record shortcut is swallowed and reported.
    system.send(systemID, "ClockSync", {{"t0", "1"}}, "sync");
    auto sync = waitFor(system, [](const json& f) { return f.value("requestId", "") == "sync"; });
    ASSERT_TRUE(sync);
    system.send(systemID, "ClockSyncApply", {{"mainNs", "1000000000"}, {"peerNs", (*sync)["payload"]["peerNs"]}},
                "apply");
    ASSERT_TRUE(waitFor(system, [](const json& f) { return f.value("requestId", "") == "apply"; }));
    for (int key : {59, 58, 49}) control.call({{"command", "pressKey"}, {"keyCode", key}});
    for (int key : {49, 58, 59}) control.call({{"command", "releaseKey"}, {"keyCode", key}});
    auto shortcut = waitFor(system, [](const json& f) {
        return f["messageType"] == "KeyEvent" && f["payload"]["keyCode"] == 49 && f["payload"]["swallowed"] == true;
    });
    ASSERT_TRUE(shortcut) << system.diagnostics();

    system.send(systemID, "CaptureTarget", {{"sessionId", session}}, "target");
    auto target = waitFor(system, [](const json& f) { return f.value("requestId", "") == "target"; });
    ASSERT_TRUE(target);
    ASSERT_TRUE((*target)["payload"].contains("targetHandle")) << target->dump();

    inference.send(inferenceID, "LoadModel",
                   {{"modelId", "m"}, {"engine", "whisperCpp"}, {"path", tinyWhisperModel().string()}}, "load");
    auto ready = waitFor(
        inference, [](const json& f) { return f.value("requestId", "") == "load" && f["payload"]["state"] == "ready"; },
        120s);
    ASSERT_TRUE(ready) << inference.diagnostics();
    inference.send(inferenceID, "Transcribe", {{"sessionId", session}, {"audioPath", recording.string()}}, "t");
    auto result = waitFor(
        inference, [](const json& f) { return f.value("requestId", "") == "t"; }, 120s);
    ASSERT_TRUE(result);
    ASSERT_EQ((*result)["messageType"], "TranscriptionResult") << result->dump();
    std::string transcript = (*result)["payload"]["text"];
    if (transcript.find_first_not_of(' ') == std::string::npos) transcript = "leer";  // a random model may say nothing

    system.send(systemID, "PasteText",
                {{"pasteId", "P1"},
                 {"sessionId", session},
                 {"text", transcript},
                 {"routing", "recordingTarget"},
                 {"targetHandle", (*target)["payload"]["targetHandle"]}},
                "paste");
    auto outcome = waitFor(system, [](const json& f) { return f["messageType"] == "PasteOutcome"; });
    ASSERT_TRUE(outcome) << system.diagnostics();
    EXPECT_EQ((*outcome)["payload"]["success"], true) << outcome->dump();
    EXPECT_EQ((*outcome)["requestId"], "paste");
    auto verification = waitFor(system, [](const json& f) { return f["messageType"] == "DictatedTextVerification"; });
    ASSERT_TRUE(verification);
    EXPECT_EQ((*verification)["payload"]["result"], "confirmed");
    EXPECT_EQ(control.call({{"command", "fieldText"}, {"field", field["field"]}})["text"], transcript);

    inference.closeInput();
    system.closeInput();
    EXPECT_EQ(inference.waitExit(), 0);
    EXPECT_EQ(system.waitExit(), 0);
}

}  // namespace
}  // namespace norvel2::testing
