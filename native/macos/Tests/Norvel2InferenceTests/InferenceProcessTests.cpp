/*
 * Runs the inference helper as a child process and drives it over its frame stream, one JSON
 * object per line on standard input and output, checking exit statuses and standard-error
 * diagnostics as well as frames. Each test starts a helper on a fresh ProfileFolder, reads the
 * hello frame for the helperInstanceId that every later request must carry, sends requests tagged
 * with request ids and reads the replies in order with nextFrame, or waits for one type with
 * frameOfType. The tests cover the command line, malformed and foreign frames, clock sync and
 * heartbeats, model loading, transcriptions with their cancellation and their limit of 64, and
 * text processing against a scripted language model. Most end with Shutdown or closed input and
 * expect status 0.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HelperProcess.h"
#include "InferenceTestSupport.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

// Every Error frame the helper sends, whatever its code, carries this one fixed message, as
// expectError checks.
constexpr const char* failureMessage = "Lokale Erkennung fehlgeschlagen.";

// Besides code, message and requestId, an Error must not carry a "retryable" field. A missing
// frame stops only this helper through ASSERT; the caller goes on.
void expectError(const std::optional<json>& frame, const std::string& code, const std::string& requestID) {
    ASSERT_TRUE(frame.has_value()) << "expected Error " << code;
    EXPECT_EQ((*frame)["messageType"], "Error");
    EXPECT_EQ((*frame)["payload"]["code"], code);
    EXPECT_EQ((*frame)["payload"]["message"], failureMessage);
    EXPECT_FALSE((*frame)["payload"].contains("retryable"));
    EXPECT_EQ((*frame)["requestId"], requestID);
}

// An Ack names the command it answers in payload.command, so acks for several commands sent
// together can be told apart.
void expectAck(const std::optional<json>& frame, const std::string& command, const std::string& requestID) {
    ASSERT_TRUE(frame.has_value()) << "expected Ack " << command;
    EXPECT_EQ((*frame)["messageType"], "Ack");
    EXPECT_EQ((*frame)["payload"]["command"], command);
    EXPECT_EQ((*frame)["requestId"], requestID);
}

// A load answers twice: ModelProgress "loading", then "ready" once the weights are in, which gets
// the longer 60 s. Callers wrap it in ASSERT_NO_FATAL_FAILURE so a failed load stops the test.
void loadModel(HelperProcess& helper, const std::string& id, const std::filesystem::path& model) {
    helper.send(id, "LoadModel", {{"modelId", "m"}, {"engine", "whisperCpp"}, {"path", model.string()}}, "load");
    auto ready = helper.frameOfType("ModelProgress", 30s);
    ASSERT_TRUE(ready);
    ready = helper.frameOfType("ModelProgress", 60s);
    ASSERT_TRUE(ready);
    ASSERT_EQ((*ready)["payload"]["state"], "ready") << helper.diagnostics();
}

// --- command line and the frame stream --------------------------------------------------

TEST(InferenceCommandLineProcessTest, BadCommandLinesExit64WithNothingOnOutput) {
    // Refused here: no arguments, only the folder, owner ids 1, 0 and negative, trailing
    // characters, empty text, 2147483648 (one past the largest 32-bit signed int) and a third
    // argument. Each must exit 64 with INVALID_ARGUMENTS and nothing on output, not even hello.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"/tmp"},
        {"/tmp", "1"},
        {"/tmp", "0"},
        {"/tmp", "-7"},
        {"/tmp", "12abc"},
        {"/tmp", ""},
        {"/tmp", "2147483648"},
        {"/tmp", "123", "extra"},
    };
    for (const auto& arguments : cases) {
        HelperProcess helper(inferenceProgram(), {.arguments = arguments});
        EXPECT_EQ(helper.waitExit(), 64);
        EXPECT_EQ(helper.diagnostics(), "INVALID_ARGUMENTS\n");
        EXPECT_EQ(helper.rawOutput(), "");
    }
}

TEST(InferenceStreamProcessTest, HelloFirstThenRequestsForThisInstanceOnly) {
    ProfileFolder folder;
    // A leading "+" before the owner id is accepted, unlike "12abc", since the helper goes on to
    // send hello.
    HelperProcess helper(inferenceProgram(),
                         {.arguments = {folder.audio().string(), "+" + std::to_string(::getpid())}});
    auto hello = helper.nextFrame();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["messageType"], "hello");
    // hello is the one frame sent unasked at start, so it has no requestId; its payload must match
    // exactly, key for key.
    EXPECT_FALSE(hello->contains("requestId"));
    EXPECT_EQ((*hello)["payload"],
              json::parse(R"({"platform":"darwin","microphone":"unavailable","paste":false,)"
                          R"("hotkey":false,"engines":["whisperCpp","sibilo","parakeet"],"vad":true})"));
    const std::string id = (*hello)["helperInstanceId"];
    EXPECT_EQ(id.size(), 36u);

    // Four inputs that must give no frame at all: a Ping for another instance id, a line that is
    // not JSON, a number too large for the parser and an empty line. So the first reply read must
    // be the Ping with sequence 2.
    helper.send("another-instance", "Ping", {{"sequence", 1}}, "p1");
    helper.sendRaw("this is not json\n");
    helper.sendRaw("{\"protocolVersion\":1e999}\n");  // a number the parser cannot hold
    helper.sendRaw("\n");
    // Sent with no request id, so its reply has none either.
    helper.send(id, "Ping", {{"sequence", 2}});
    helper.send(id, "QueryReady", json::object(), "q");
    // ActivateWindow is no command this helper handles, so it is answered with UNKNOWN_COMMAND
    // instead of being skipped.
    helper.send(id, "ActivateWindow", {{"windowHandle", "1"}}, "u");

    auto ping = helper.nextFrame();
    ASSERT_TRUE(ping);
    EXPECT_EQ((*ping)["messageType"], "Ping");
    EXPECT_EQ((*ping)["payload"]["sequence"], 2);
    EXPECT_FALSE(ping->contains("requestId"));
    auto ready = helper.nextFrame();
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["messageType"], "IsReady");
    EXPECT_EQ((*ready)["payload"]["ready"], true);
    EXPECT_EQ((*ready)["requestId"], "q");
    expectError(helper.nextFrame(), "UNKNOWN_COMMAND", "u");
    // The malformed lines only write INVALID_FRAME to standard error; the helper keeps reading.
    EXPECT_TRUE(helper.waitForDiagnostic("INVALID_FRAME"));

    // Closing input ends the helper with 0; an answer for the other instance would now be the only
    // frame left, and there is none.
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
    EXPECT_EQ(helper.nextFrame(100ms), std::nullopt);  // nothing for the other instance
}

TEST(InferenceStreamProcessTest, AFrameWithANulByteIsSkippedAndTheNextAnswered) {
    ProfileFolder folder;
    auto helper = startHelper(folder);
    const std::string id = readHello(helper);
    const json ping = {
        {"protocolVersion", 1}, {"helperInstanceId", id}, {"messageType", "Ping"}, {"payload", {{"sequence", 1}}}};
    // The whole line is dropped at the NUL, the valid Ping before it included: the first reply is
    // sequence 2, never 1.
    helper.sendRaw(ping.dump() + std::string(1, '\0') + "garbage{{{\n");
    helper.send(id, "Ping", {{"sequence", 2}});
    auto reply = helper.nextFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["messageType"], "Ping");
    EXPECT_EQ((*reply)["payload"]["sequence"], 2);
    EXPECT_TRUE(helper.waitForDiagnostic("INVALID_FRAME"));
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

TEST(InferenceStreamProcessTest, BrokenInputEndsWith78) {
    // Unlike a line that is merely not JSON, these end the helper with 78: 1'048'577 bytes with no
    // newline, one past 1 MiB, and two lines whose bytes are not valid UTF-8 (0xC3 followed by
    // 0x28, which is no continuation byte).
    const std::vector<std::string> inputs = {
        std::string(1'048'577, 'x'),  // refused as soon as the byte beyond the limit arrives
        std::string("{\"a\":\"\xC3\x28\"}\n"),
        std::string("{\"a\":\"\xED\xA0\x80\"}\n"),  // a surrogate code point
    };
    for (const auto& input : inputs) {
        ProfileFolder folder;
        auto helper = startHelper(folder);
        // hello is read first so the broken input reaches a helper already in its frame loop.
        readHello(helper);
        helper.sendRaw(input);
        EXPECT_EQ(helper.waitExit(), 78);
        EXPECT_TRUE(helper.waitForDiagnostic("INVALID_FRAME"));
    }
}

TEST(InferenceStreamProcessTest, ClosedOutputEndsWith70) {
    ProfileFolder folder;
    // With standard output closed, writing hello fails at once: the helper must end with 70 and
    // FRAME_WRITE_FAILED instead of running on unheard.
    HelperProcess helper(inferenceProgram(),
                         {.arguments = {folder.audio().string(), std::to_string(::getpid())}, .closedOutput = true});
    EXPECT_EQ(helper.waitExit(), 70);
    EXPECT_TRUE(helper.waitForDiagnostic("FRAME_WRITE_FAILED"));
}

TEST(InferenceStreamProcessTest, ShutdownIsAcknowledgedAndLaterFramesAreNotHandled) {
    ProfileFolder folder;
    auto helper = startHelper(folder);
    const auto id = readHello(helper);
    helper.send(id, "Shutdown", json::object(), "s");
    // Sent before the Ack is read, so it already waits in the pipe when Shutdown is handled; it
    // must get no answer.
    helper.send(id, "Ping", {{"sequence", 3}}, "late");
    expectAck(helper.nextFrame(), "Shutdown", "s");
    EXPECT_EQ(helper.waitExit(), 0);
    EXPECT_EQ(helper.nextFrame(100ms), std::nullopt);
}

TEST(InferenceStreamProcessTest, ExitsWhenTheMainProcessDies) {
    // A stand-in main process that the test can kill.
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    // The child only waits in pause() until the SIGKILL below.
    if (parent == 0) {
        ::pause();
        ::_exit(0);
    }
    ProfileFolder folder;
    HelperProcess helper(inferenceProgram(), {.arguments = {folder.audio().string(), std::to_string(parent)}});
    // hello is read first, so the owner dies while the helper is already running.
    readHello(helper);
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    // The helper must notice its owner's death by itself, with its input still open, and end with
    // 0 within 2 s.
    EXPECT_EQ(helper.waitExit(2s), 0);
}

// --- clock --------------------------------------------------------------------------------

TEST(InferenceClockProcessTest, HeartbeatsFollowTheMainProcessClock) {
    ProfileFolder folder;
    auto helper = startHelper(folder);
    const auto id = readHello(helper);

    // ClockSync echoes t0 unchanged and adds peerNs, the helper's own clock reading, both as
    // decimal strings.
    helper.send(id, "ClockSync", {{"t0", "42"}}, "c");
    auto reply = helper.nextFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["messageType"], "ClockSyncReply");
    EXPECT_EQ((*reply)["payload"]["t0"], "42");
    const uint64_t peer = std::stoull((*reply)["payload"]["peerNs"].get<std::string>());
    EXPECT_GT(peer, 0u);

    // No anchor yet: the first tick sends nothing.
    EXPECT_EQ(helper.nextFrame(1300ms), std::nullopt);

    // 5'000'000'000'000 ns is 5000 s on the main clock, pinned to the peer reading above. A
    // heartbeat's timestamp is then this value plus how far the helper's clock has moved since
    // that reading, so it must fall within 30 s after it.
    const uint64_t main = 5'000'000'000'000ULL;
    helper.send(id, "ClockSyncApply", {{"mainNs", std::to_string(main)}, {"peerNs", std::to_string(peer)}}, "a");
    expectAck(helper.nextFrame(), "ClockSyncApply", "a");
    // Heartbeats are sent unasked and so carry no requestId.
    auto beat = helper.frameOfType("Heartbeat", 3s);
    ASSERT_TRUE(beat);
    EXPECT_FALSE(beat->contains("requestId"));
    const uint64_t timestamp = std::stoull((*beat)["payload"]["timestamp"].get<std::string>());
    EXPECT_GT(timestamp, main);
    EXPECT_LT(timestamp, main + 30'000'000'000ULL);

    helper.send(id, "Shutdown", json::object(), "s");
    EXPECT_EQ(helper.waitExit(), 0);
}

TEST(InferenceClockProcessTest, UnrepresentableHeartbeatsAreSkippedNotFatal) {
    // Negative in the main clock, and beyond the 19 digits a wire time may have.
    const std::vector<std::pair<std::string, std::string>> anchors = {
        {"5", "9000000000000000000"},
        {"9999999999999999999", "1"},
    };
    // A fresh helper per anchor. With peerNs 9'000'000'000'000'000'000 the helper's clock lies far
    // behind its anchor, so mapped times fall below zero; with mainNs 9'999'999'999'999'999'999
    // any elapsed time pushes them past 19 digits. Either way no heartbeat may come within 2.2 s,
    // and a later Ping must still be answered.
    for (const auto& [main, peer] : anchors) {
        ProfileFolder folder;
        auto helper = startHelper(folder);
        const auto id = readHello(helper);
        helper.send(id, "ClockSyncApply", {{"mainNs", main}, {"peerNs", peer}}, "a");
        expectAck(helper.nextFrame(), "ClockSyncApply", "a");
        EXPECT_EQ(helper.nextFrame(2200ms), std::nullopt);
        helper.send(id, "Ping", {{"sequence", 9}}, "p");
        auto ping = helper.nextFrame();
        ASSERT_TRUE(ping) << helper.diagnostics();
        EXPECT_EQ((*ping)["messageType"], "Ping");
        helper.closeInput();
        EXPECT_EQ(helper.waitExit(), 0);
    }
}

// --- models and transcriptions ---------------------------------------------------------------

TEST(InferenceModelProcessTest, LoadModelReportsProgressOrFailure) {
    ProfileFolder folder;
    auto helper = startHelper(folder);
    const auto id = readHello(helper);

    // Each ModelProgress repeats the request id and the modelId, with progress 0 while loading and
    // 1 when ready.
    helper.send(id, "LoadModel", {{"modelId", "tiny"}, {"engine", "whisperCpp"}, {"path", tinyWhisperModel().string()}},
                "l1");
    auto loading = helper.nextFrame(30s);
    ASSERT_TRUE(loading);
    EXPECT_EQ((*loading)["messageType"], "ModelProgress");
    EXPECT_EQ((*loading)["payload"], json::parse(R"({"modelId":"tiny","progress":0,"state":"loading"})"));
    EXPECT_EQ((*loading)["requestId"], "l1");
    auto ready = helper.nextFrame(30s);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["payload"], json::parse(R"({"modelId":"tiny","progress":1,"state":"ready"})"));
    EXPECT_EQ((*ready)["requestId"], "l1");

    // A missing file is still answered with "loading" first; the failure follows as a separate
    // Error.
    helper.send(id, "LoadModel",
                {{"modelId", "gone"}, {"engine", "whisperCpp"}, {"path", (folder.profile() / "missing.bin").string()}},
                "l2");
    auto second = helper.nextFrame(30s);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["payload"]["state"], "loading");
    expectError(helper.nextFrame(30s), "MODEL_LOAD_FAILED", "l2");

    // Without "path" the request is dropped; unload and vocabulary are acknowledged.
    helper.send(id, "UnloadModel", json::object(), "u");
    expectAck(helper.nextFrame(), "UnloadModel", "u");
    helper.send(id, "PrepareVocabulary", {{"vocabulary", json::array()}}, "v");
    expectAck(helper.nextFrame(), "PrepareVocabulary", "v");

    helper.send(id, "Shutdown", json::object(), "s");
    expectAck(helper.nextFrame(), "Shutdown", "s");
    EXPECT_EQ(helper.waitExit(), 0);
}

TEST(InferenceTranscriptionModelTest, TranscribeAnswersWithResultAndDurations) {
    ProfileFolder folder;
    auto helper = startHelper(folder);
    const auto id = readHello(helper);

    // No model loaded yet.
    const auto early = newSessionID();
    // 1600 samples; as the 16000-sample recording below reports 1000 ms, this one lasts 100 ms.
    const auto earlyPath = folder.writeRecording(early, 1600);
    helper.send(id, "Transcribe", {{"sessionId", early}, {"audioPath", earlyPath.string()}}, "t0");
    // With no model loaded the transcription fails instead of waiting for one.
    expectError(helper.nextFrame(30s), "TRANSCRIPTION_FAILED", "t0");

    ASSERT_NO_FATAL_FAILURE(loadModel(helper, id, tinyWhisperModel()));

    const auto session = newSessionID();
    const auto path = folder.writeRecording(session, 16000);
    helper.send(id, "Transcribe", {{"sessionId", session}, {"audioPath", path.string()}, {"language", "de"}}, "t1");
    auto result = helper.nextFrame(60s);
    ASSERT_TRUE(result) << helper.diagnostics();
    ASSERT_EQ((*result)["messageType"], "TranscriptionResult") << result->dump();
    EXPECT_EQ((*result)["requestId"], "t1");
    EXPECT_EQ((*result)["payload"]["sessionId"], session);
    EXPECT_TRUE((*result)["payload"]["text"].is_string());
    // 16000 samples are reported as exactly 1000 ms.
    EXPECT_EQ((*result)["payload"]["durations"]["audioMs"], 1000.0);
    EXPECT_GT((*result)["payload"]["durations"]["inferenceMs"].get<double>(), 0.0);
    EXPECT_FALSE((*result)["payload"].contains("confidence"));  // whisper.cpp gives none
    EXPECT_FALSE((*result)["payload"].contains("warnings"));

    // With voice-activity trimming asked for but no detector model in the profile.
    const auto trimmed = newSessionID();
    const auto trimmedPath = folder.writeRecording(trimmed, 16000);
    // The transcription is not refused for it: a full result comes back carrying VAD_UNAVAILABLE
    // as its only warning.
    helper.send(id, "Transcribe", {{"sessionId", trimmed}, {"audioPath", trimmedPath.string()}, {"vadEnabled", true}},
                "t2");
    auto warned = helper.nextFrame(60s);
    ASSERT_TRUE(warned);
    ASSERT_EQ((*warned)["messageType"], "TranscriptionResult") << warned->dump();
    EXPECT_EQ((*warned)["payload"]["warnings"], json::array({"VAD_UNAVAILABLE"}));

    // A recording in the folder of another session is refused without being read.
    const auto other = newSessionID();
    // The path lies in the folder of session, not of other, which alone gives
    // TRANSCRIPTION_FAILED.
    helper.send(id, "Transcribe", {{"sessionId", other}, {"audioPath", path.string()}}, "t3");
    expectError(helper.nextFrame(30s), "TRANSCRIPTION_FAILED", "t3");

    helper.send(id, "Shutdown", json::object(), "s");
    expectAck(helper.nextFrame(30s), "Shutdown", "s");
    EXPECT_EQ(helper.waitExit(), 0);
}

TEST(InferenceTranscriptionModelTest, CancelQueuedAndRunningTranscriptions) {
    ProfileFolder folder;
    auto helper = startHelper(folder);
    const auto id = readHello(helper);
    // The base-size model, so the 30 s recording keeps the encoder busy long enough for the
    // cancels below to find it running.
    ASSERT_NO_FATAL_FAILURE(loadModel(helper, id, productionWhisperModel()));

    const auto running = newSessionID();
    const auto queued = newSessionID();
    // 16000 * 30 samples is 30 s of audio; the queued recording is 1 s.
    const auto runningPath = folder.writeRecording(running, 16000 * 30);
    const auto queuedPath = folder.writeRecording(queued, 16000);
    helper.send(id, "Transcribe", {{"sessionId", running}, {"audioPath", runningPath.string()}}, "r");
    helper.send(id, "Transcribe", {{"sessionId", queued}, {"audioPath", queuedPath.string()}}, "q");
    // A second request for a session still in the table is refused at once.
    helper.send(id, "Transcribe", {{"sessionId", queued}, {"audioPath", queuedPath.string()}}, "dup");
    // queued is already in the table, so the duplicate is refused before anything else is
    // answered, as the first frame read.
    expectError(helper.nextFrame(), "SESSION_UNAVAILABLE", "dup");

    // Only a deadline: on a busy machine the base-size model can take minutes to reach its encoder.
    ASSERT_TRUE(helper.waitForDiagnostic("INFERENCE_ENCODER_STARTED", 120s));
    // Sent once the encoder has started, so r is running and q still waits behind it; the third
    // cancel names a session never asked for.
    helper.send(id, "CancelTranscription", {{"sessionId", queued}}, "cq");
    helper.send(id, "CancelTranscription", {{"sessionId", running}}, "cr");
    helper.send(id, "CancelTranscription", {{"sessionId", newSessionID()}}, "cu");
    // Both jobs answer CANCELLED before any Ack, running first, and the cancel for an unknown
    // session is acknowledged all the same.
    expectError(helper.nextFrame(30s), "CANCELLED", "r");
    expectError(helper.nextFrame(), "CANCELLED", "q");
    expectAck(helper.nextFrame(), "CancelTranscription", "cq");
    expectAck(helper.nextFrame(), "CancelTranscription", "cr");
    expectAck(helper.nextFrame(), "CancelTranscription", "cu");

    // Once answered, the session id is admitted again.
    helper.send(id, "Transcribe", {{"sessionId", queued}, {"audioPath", queuedPath.string()}}, "again");
    helper.send(id, "CancelTranscription", {{"sessionId", queued}}, "ca");
    auto again = helper.nextFrame(60s);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["messageType"], "Error");
    EXPECT_EQ((*again)["payload"]["code"], "CANCELLED");
    expectAck(helper.nextFrame(), "CancelTranscription", "ca");

    helper.send(id, "Shutdown", json::object(), "s");
    expectAck(helper.nextFrame(30s), "Shutdown", "s");
    EXPECT_EQ(helper.waitExit(), 0);
}

TEST(InferenceTranscriptionModelTest, TableLimitAndShutdownWhileTranscribing) {
    ProfileFolder folder;
    auto helper = startHelper(folder);
    const auto id = readHello(helper);
    ASSERT_NO_FATAL_FAILURE(loadModel(helper, id, productionWhisperModel()));

    const auto first = newSessionID();
    // A 30 s transcription on the base model holds the running place while 63 short ones are
    // queued behind it.
    helper.send(id, "Transcribe",
                {{"sessionId", first}, {"audioPath", folder.writeRecording(first, 16000 * 30).string()}}, "t0");
    ASSERT_TRUE(helper.waitForDiagnostic("INFERENCE_ENCODER_STARTED", 120s));
    const auto shortPath = folder.writeRecording(newSessionID(), 1600);
    // t0 and sessions 1 to 63 fill 64 places; each has its own session id, so no duplicate refusal
    // applies.
    for (int i = 1; i < 64; ++i) {
        helper.send(id, "Transcribe",
                    {{"sessionId", "session-" + std::to_string(i)}, {"audioPath", shortPath.string()}},
                    "t" + std::to_string(i));
    }
    helper.send(id, "Transcribe", {{"sessionId", "one-too-many"}, {"audioPath", shortPath.string()}}, "t64");
    // The 65th is refused at once, before any other frame.
    expectError(helper.nextFrame(), "SESSION_UNAVAILABLE", "t64");

    // Shutdown cancels every entry: t0 answers first, then t1 to t63 in the order sent, and the
    // Ack of Shutdown comes only after all 64.
    helper.send(id, "Shutdown", json::object(), "s");
    expectError(helper.nextFrame(30s), "CANCELLED", "t0");
    for (int i = 1; i < 64; ++i) expectError(helper.nextFrame(), "CANCELLED", "t" + std::to_string(i));
    expectAck(helper.nextFrame(30s), "Shutdown", "s");
    EXPECT_EQ(helper.waitExit(), 0);
}

// --- text processing ------------------------------------------------------------------------

TEST(InferenceTextProcessTest, ProcessTextWithTheLanguageModel) {
    ProfileFolder folder;
    // The language model is scripted by the JSON given here; this script reports itself available.
    auto helper = startHelper(folder, {languageModelScript(folder, {{"available", true}})});
    const auto id = readHello(helper);

    helper.send(id, "QueryTextProcessing", json::object(), "q");
    auto availability = helper.nextFrame();
    ASSERT_TRUE(availability);
    EXPECT_EQ((*availability)["messageType"], "TextProcessingAvailability");
    EXPECT_EQ((*availability)["payload"]["available"], true);

    // ProcessText takes a session id, the text and a system prompt; the result repeats requestId
    // and sessionId.
    helper.send(id, "ProcessText", {{"sessionId", "s1"}, {"text", "hallo welt"}, {"systemPrompt", "Korrigiere."}}, "p");
    auto result = helper.nextFrame();
    ASSERT_TRUE(result) << helper.diagnostics();
    EXPECT_EQ((*result)["messageType"], "TextProcessingResult");
    EXPECT_EQ((*result)["requestId"], "p");
    EXPECT_EQ((*result)["payload"]["sessionId"], "s1");
    EXPECT_TRUE((*result)["payload"]["text"].is_string());
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

TEST(InferenceTextProcessTest, UnavailableFailingAndOverlongAnswers) {
    struct Case {
        json script;
        std::string code;
    };
    // Scripts for a language model reported absent, one that fails, and one answering with 262'145
    // characters, one more than 256 KiB.
    const std::vector<Case> cases = {
        {{{"available", false}}, "TEXT_PROCESSING_UNAVAILABLE"},
        {{{"available", true}, {"fail", true}}, "TEXT_PROCESSING_FAILED"},
        // An answer the contract cannot carry fails this request instead of ending the helper.
        {{{"available", true}, {"answer", std::string(262'145, 'a')}}, "TEXT_PROCESSING_FAILED"},
    };
    for (const auto& c : cases) {
        ProfileFolder folder;
        auto helper = startHelper(folder, {languageModelScript(folder, c.script)});
        const auto id = readHello(helper);
        helper.send(id, "ProcessText", {{"sessionId", "s"}, {"text", "t"}, {"systemPrompt", "p"}}, "p");
        // Each failure answers only this request: a later Ping is still answered and the helper
        // ends with 0 on closed input.
        expectError(helper.nextFrame(), c.code, "p");
        helper.send(id, "Ping", {{"sequence", 1}}, "alive");
        auto ping = helper.nextFrame();
        ASSERT_TRUE(ping);
        EXPECT_EQ((*ping)["messageType"], "Ping");
        helper.closeInput();
        EXPECT_EQ(helper.waitExit(), 0);
    }
}

TEST(InferenceTextProcessTest, CancelIsAcknowledgedAtOnceAndTheJobAnswersCancelled) {
    ProfileFolder folder;
    // Each answer is held back 1.5 s, so all 64 jobs are still in the table while the requests
    // below arrive.
    auto helper = startHelper(folder, {languageModelScript(folder, {{"available", true}, {"delayMs", 1500}})});
    const auto id = readHello(helper);

    // Sessions s0 to s63 fill the 64 places.
    for (int i = 0; i < 64; ++i) {
        helper.send(id, "ProcessText", {{"sessionId", "s" + std::to_string(i)}, {"text", "t"}, {"systemPrompt", "p"}},
                    "p" + std::to_string(i));
    }
    helper.send(id, "ProcessText", {{"sessionId", "s64"}, {"text", "t"}, {"systemPrompt", "p"}}, "p64");
    expectError(helper.nextFrame(), "SESSION_UNAVAILABLE", "p64");
    // s0 is still in the table, so its duplicate is refused as well.
    helper.send(id, "ProcessText", {{"sessionId", "s0"}, {"text", "t"}, {"systemPrompt", "p"}}, "dup");
    expectError(helper.nextFrame(), "SESSION_UNAVAILABLE", "dup");

    // Unlike a transcription's cancel, these are acknowledged at once, before the cancelled job
    // answers; the cancel for an unknown session is acknowledged too.
    helper.send(id, "CancelTextProcessing", {{"sessionId", "s0"}}, "c0");
    helper.send(id, "CancelTextProcessing", {{"sessionId", "unknown"}}, "cu");
    expectAck(helper.nextFrame(), "CancelTextProcessing", "c0");
    expectAck(helper.nextFrame(), "CancelTextProcessing", "cu");

    int results = 0;
    bool cancelled = false;
    // The 64 answers may come in any order: the one for p0 must be CANCELLED, the other 63
    // results.
    for (int i = 0; i < 64; ++i) {
        auto frame = helper.nextFrame(30s);
        ASSERT_TRUE(frame);
        if ((*frame)["requestId"] == "p0") {
            expectError(frame, "CANCELLED", "p0");
            cancelled = true;
        } else {
            EXPECT_EQ((*frame)["messageType"], "TextProcessingResult");
            ++results;
        }
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(results, 63);
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

}  // namespace
}  // namespace norvel2::test
