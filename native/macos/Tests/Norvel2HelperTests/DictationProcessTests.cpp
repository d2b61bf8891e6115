/*
 * An end-to-end test of one dictation that drives the inference helper and the system helper as
 * child processes over their frame streams, plus a desktop control socket for the simulated
 * keyboard, microphone and text field. Both helpers send a hello first, and `readHello` yields the
 * instance id that every later `send` is addressed to. The system helper's capture blocks are
 * reassembled into a WAV file, which the inference helper then transcribes. The transcript goes
 * back to the system helper for pasting and is finally read back from the field through the
 * control socket.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "HelperProcess.h"
#include "InferenceTestSupport.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "SystemHelperTestSupport.h"
#include "WaveHeader.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

// Reads six bits per alphabet character and emits a byte each time eight are collected. It stops
// at the first character outside the alphabet, so `=` padding and anything after it are ignored.
// For example, "QUI=" gives Q=16, U=20 and I=8, which is 24 bits and yields the bytes "AB".
std::string decodeBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const auto at = alphabet.find(c);
        if (at == std::string::npos) break;  // padding
        buffer = (buffer << 6) | static_cast<uint32_t>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return bytes;
}

// The blocks' samples in timestamp order as a 16 kHz mono 16-bit WAV, as the main process writes it.
void writeCapturedRecording(const std::filesystem::path& path, std::vector<json> blocks) {
    // Blocks may arrive in any order, so they are sorted by their decimal timestamp string.
    // `stoull` throws on a missing or non-numeric timestamp.
    std::sort(blocks.begin(), blocks.end(), [](const json& a, const json& b) {
        return std::stoull(a["payload"]["timestamp"].get<std::string>()) <
               std::stoull(b["payload"]["timestamp"].get<std::string>());
    });
    std::string pcm;
    for (const auto& block : blocks) pcm += decodeBase64(block["payload"]["samples"].get<std::string>());
    std::filesystem::create_directories(path.parent_path());
    // The header is sized from the raw PCM byte count, so odd trailing bytes from a truncated
    // block are counted as well.
    std::ofstream(path, std::ios::binary) << pcmWaveHeader(static_cast<uint32_t>(pcm.size())) << pcm;
}

// Returns the first frame that `match` accepts. Every frame it rejects is dropped, unlike in
// DesktopHelper, so anything a later wait needs must arrive after the frame this wait stops on.
// Predicates here collect frames as a side effect for that reason.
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
    const auto spoken = folder.writeRecording("spoken", 16000);  // what the user says into the microphone
    const auto recording = folder.audio() / session / "audio.wav";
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
    // The helper's `peerNs` from the sync reply is echoed back in `ClockSyncApply`, so the apply
    // request depends on this reply.
    auto sync = waitFor(system, [](const json& f) { return f.value("requestId", "") == "sync"; });
    ASSERT_TRUE(sync);
    system.send(systemID, "ClockSyncApply", {{"mainNs", "1000000000"}, {"peerNs", (*sync)["payload"]["peerNs"]}},
                "apply");
    ASSERT_TRUE(waitFor(system, [](const json& f) { return f.value("requestId", "") == "apply"; }));
    // Keys 59, 58 and 49 are pressed in that order and released in reverse, with only key 49
    // expected back as swallowed.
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

    // The capture: the microphone hears the recording; its blocks become the session's recording.
    system.send(systemID, "StartCapture", {{"sessionId", session}, {"deviceLabel", ""}, {"agc", false}}, "start");
    // The recording is fed at full speed, so blocks may come before the `start` reply. The wait
    // below collects those early blocks instead of dropping them.
    ASSERT_EQ(control.call({{"command", "feedMicrophone"}, {"wav", spoken.string()}, {"asFastAsPossible", true}})["ok"],
              true);
    std::vector<json> blocks;
    auto started = waitFor(system, [&](const json& f) {
        if (f["messageType"] == "CaptureBlock") blocks.push_back(f);
        return f.value("requestId", "") == "start";
    });
    ASSERT_TRUE(started);
    ASSERT_EQ((*started)["messageType"], "CaptureStarted") << started->dump();
    std::size_t samples = 0;
    auto collect = [&](const json& f) {
        if (f["messageType"] == "CaptureBlock") {
            blocks.push_back(f);
            // The samples are estimated from the base64 length: four characters make three bytes,
            // and each 16-bit sample takes two bytes. For example, a 4000-character block gives
            // 3000 bytes, which is 1500 samples.
            samples += f["payload"]["samples"].get<std::string>().size() / 4 * 3 / 2;
        }
    };
    // Capture stops once 15000 samples have arrived, just under a second at 16 kHz. Each wait
    // returns on the next block, so a stall fails with the count reached so far.
    while (samples < 15000) {
        auto frame = waitFor(system, [&](const json& f) {
            collect(f);
            return f["messageType"] == "CaptureBlock";
        });
        ASSERT_TRUE(frame) << "captured " << samples;
    }
    system.send(systemID, "StopCapture", {{"sessionId", session}}, "stop");
    // Blocks still in flight before the `stop` reply are added too, so the recording is as
    // complete as the helper sent it.
    ASSERT_TRUE(waitFor(system, [&](const json& f) {
        collect(f);
        return f.value("requestId", "") == "stop";
    }));
    writeCapturedRecording(recording, blocks);

    inference.send(inferenceID, "LoadModel",
                   {{"modelId", "m"}, {"engine", "whisperCpp"}, {"path", tinyWhisperModel().string()}}, "load");
    // The model counts as usable only when its `load` reply reports the state `ready`. Loading and
    // transcribing each get up to 120 seconds.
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
    // An empty transcript is replaced as well, because `find_first_not_of` returns npos for an
    // empty string.
    if (transcript.find_first_not_of(' ') == std::string::npos) transcript = "leer";  // a random model may say nothing

    system.send(systemID, "PasteText",
                {{"pasteId", "P1"},
                 {"sessionId", session},
                 {"text", transcript},
                 {"routing", "recordingTarget"},
                 {"targetHandle", (*target)["payload"]["targetHandle"]}},
                "paste");
    // The outcome is matched by message type. Its request id is then checked separately to tie it
    // to this paste.
    auto outcome = waitFor(system, [](const json& f) { return f["messageType"] == "PasteOutcome"; });
    ASSERT_TRUE(outcome) << system.diagnostics();
    EXPECT_EQ((*outcome)["payload"]["success"], true) << outcome->dump();
    EXPECT_EQ((*outcome)["requestId"], "paste");
    // The verification has to arrive after the outcome, because `waitFor` discarded everything
    // read before it.
    auto verification = waitFor(system, [](const json& f) { return f["messageType"] == "DictatedTextVerification"; });
    ASSERT_TRUE(verification);
    EXPECT_EQ((*verification)["payload"]["result"], "confirmed");
    EXPECT_EQ(control.call({{"command", "fieldText"}, {"field", field["field"]}})["text"], transcript);

    // Closing each helper's input is expected to end it, with an exit status of zero.
    inference.closeInput();
    system.closeInput();
    EXPECT_EQ(inference.waitExit(), 0);
    EXPECT_EQ(system.waitExit(), 0);
}

}  // namespace
}  // namespace norvel2::test
