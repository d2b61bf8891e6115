// A main process that does not read what the helper writes: standard error left unread while
// the helper works, and standard output full when the main process dies. The helper goes on
// answering in the first case and ends in the second, as it does for a main process that reads.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Eventually.h"
#include "HelperProcess.h"
#include "InferenceTestSupport.h"
#include "StandInOwner.h"
#include "TestModels/SileroVadTestModel.h"

namespace norvel2::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Each "Transcribe" with voice-activity trimming writes a line as the detector takes the first
// chunk; this detector hears no speech, so the answer ("NO_SPEECH") comes within milliseconds.
TEST(InferenceUnreadErrorProcessTest, HundredsOfTranscriptionsAreAnsweredWhileStandardErrorIsFull) {
    constexpr int transcriptions = 300;
    ProfileFolder folder;
    const auto detector = folder.profile() / "vad-models" / "ggml-silero-vad.bin";
    std::filesystem::create_directories(detector.parent_path());
    writeSileroVadModel(detector, {.decision = SpeechDecision::neverSpeech});
    auto helper = startHelper(folder, {.smallError = true, .fillableError = true}, ::getpid());
    const auto id = readHello(helper);
    ASSERT_FALSE(id.empty()) << helper.diagnostics();
    helper.fillError();

    const auto start = Clock::now();
    for (int i = 1; i <= transcriptions; ++i) {
        const auto session = newSessionID();
        const auto path = folder.writeRecording(session, 1600);
        const std::string request = "t" + std::to_string(i);
        helper.send(id, "Transcribe", {{"sessionId", session}, {"audioPath", path.string()}, {"vadEnabled", true}},
                    request);
        const auto answer = helper.nextFrame(10s);
        ASSERT_TRUE(answer) << "Transcribe " << i << " of " << transcriptions << " not answered";
        ASSERT_EQ((*answer)["requestId"], request) << answer->dump();
        ASSERT_EQ((*answer)["payload"]["code"], "NO_SPEECH") << answer->dump();
    }
    RecordProperty("transcriptionsMs", std::to_string(millisecondsSince(start)));
    helper.send(id, "Ping", {{"sequence", 1}}, "ping");
    const auto ping = helper.nextFrame();
    ASSERT_TRUE(ping) << "no answer to a Ping after the transcriptions";
    EXPECT_EQ((*ping)["requestId"], "ping");

    // Read again, standard error brings every line the transcriptions wrote, then the line of an
    // invalid frame sent last: so few lines were kept, not dropped.
    helper.resumeReadingError();
    helper.sendRaw("not a frame\n");
    ASSERT_TRUE(helper.waitForDiagnostic("INVALID_FRAME")) << helper.diagnostics().size() << " bytes of lines";
    const std::string& lines = helper.diagnostics();
    std::size_t chunkLines = 0;
    for (std::size_t at = 0; (at = lines.find("VAD_CHUNK_PROCESSED\n", at)) != std::string::npos; ++at) ++chunkLines;
    EXPECT_EQ(chunkLines, static_cast<std::size_t>(transcriptions));
    EXPECT_EQ(lines.find("DIAGNOSTIC_LINES_DROPPED"), std::string::npos) << lines;

    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

// What waits unwritten in the full pipe when the owner dies, and the thread that wrote it.
struct UnwrittenRow {
    const char* name;
    const char* waiting;  // the message type of the frame that waits for room
    bool languageModel;   // the helper gets a language model that answers at once
    // Brings the helper to write that frame after the pipe is full.
    std::function<void(HelperProcess& helper, const std::string& id)> stage;
};

void PrintTo(const UnwrittenRow& row, std::ostream* out) { *out << row.name; }

class InferenceOwnerDiesProcessTest : public ::testing::TestWithParam<UnwrittenRow> {};

// The main process stops reading with the pipe's read end still open (here, the test keeps it),
// then dies: the helper's once-a-second check finds it gone, and the helper ends with status 0
// within the patience its end gives the frame that cannot go out.
TEST_P(InferenceOwnerDiesProcessTest, EndsWhileItsOutputIsFull) {
    const UnwrittenRow& row = GetParam();
    ProfileFolder folder;
    StandInOwner owner;
    ASSERT_GT(owner.pid(), 0);
    HelperProcess::Options options{.fillableOutput = true};
    if (row.languageModel) options.environment = {languageModelScript(folder, {{"available", true}})};
    auto helper = startHelper(folder, std::move(options), owner.pid());
    const auto id = readHello(helper);
    ASSERT_FALSE(id.empty()) << helper.diagnostics();

    row.stage(helper, id);
    std::string waiting;
    const bool staged = eventually(
        [&] {
            const auto frame = helper.frameWaitingForRoom();
            waiting = frame ? frame->value("messageType", "") : "";
            return waiting == row.waiting;
        },
        10s);
    ASSERT_TRUE(staged) << "waiting for room: \"" << waiting << "\"; " << helper.diagnostics();

    owner.end();
    const auto ownerGone = Clock::now();
    const auto status = helper.waitExit(5s);
    ASSERT_TRUE(status) << "still running 5 s after its owner died; " << helper.diagnostics();
    EXPECT_EQ(*status, 0) << helper.diagnostics();
    RecordProperty("exitAfterOwnerDiedMs", std::to_string(millisecondsSince(ownerGone)));
}

void pingAfterTheFill(HelperProcess& helper, const std::string& id) {
    helper.fillOutput();
    helper.send(id, "Ping", {{"sequence", 1}}, "ping");
}

// Its result is sent holding the state lock that admission and the end take too.
void textResultAfterTheFill(HelperProcess& helper, const std::string& id) {
    helper.fillOutput();
    helper.send(id, "ProcessText", {{"sessionId", "s"}, {"text", "hallo"}, {"systemPrompt", "p"}}, "text");
}

// Heartbeats come from the thread that also checks on the owner.
void heartbeatAfterTheFill(HelperProcess& helper, const std::string& id) {
    helper.send(id, "ClockSyncApply", {{"mainNs", "1000000000"}, {"peerNs", "1"}}, "anchor");
    ASSERT_TRUE(helper.frameOfType("Heartbeat", 3s)) << helper.diagnostics();
    helper.fillOutput();  // a second before the next
}

INSTANTIATE_TEST_SUITE_P(
    Frames, InferenceOwnerDiesProcessTest,
    ::testing::Values(UnwrittenRow{"PingAnswer", "Ping", false, pingAfterTheFill},
                      UnwrittenRow{"TextResult", "TextProcessingResult", true, textResultAfterTheFill},
                      UnwrittenRow{"Heartbeat", "Heartbeat", false, heartbeatAfterTheFill}),
    [](const ::testing::TestParamInfo<UnwrittenRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvel2::test
