// The helper against files that are not what they seem: a folder, FIFO or device where it
// reads its prompt policy, a model or a recording, recordings far larger than any WAV, and a
// model path cut short by a NUL. Every case ends in a reply and the helper keeps answering.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "HelperProcess.h"
#include "InferenceTestSupport.h"
#include "SanitizerBuild.h"
#include "StandInOwner.h"
#include "TestModels/RiffBytes.h"

namespace norvel2::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// 2^30 bytes. 4 * GiB is 4'294'967'296 bytes, one more than the largest value a 32-bit RIFF or
// data size field can state.
constexpr uint64_t GiB = uint64_t{1} << 30;

// Built once and shared by header() and the last case below, so every recording written here
// carries the same format chunk between "WAVE" and "data".
const std::string kFormat = recordingFormatChunk();

// A WAV header for `dataBytes` of samples, the file being exactly as long as it says.
std::string header(uint32_t dataBytes) {
    // The RIFF size counts every byte after its own 8-byte head, so the file is 8 + 36 + dataBytes
    // = 44 + dataBytes long, as the cancel test writes it; with dataBytes = 0xFFFFFFFF - 36 the
    // sum reaches exactly 0xFFFFFFFF and does not wrap in 32 bits.
    return "RIFF" + le32(36 + dataBytes) + "WAVE" + kFormat + "data" + le32(dataBytes);
}

// ASSERT inside a void helper returns only from the helper, so with no frame the later checks are
// skipped while the calling test goes on. The matching requestId ties the error to the request
// that caused it.
void expectErrorCode(const std::optional<json>& frame, const std::string& code, const std::string& requestID) {
    ASSERT_TRUE(frame.has_value()) << "expected Error " << code;
    EXPECT_EQ((*frame)["messageType"], "Error");
    EXPECT_EQ((*frame)["payload"]["code"], code);
    EXPECT_EQ((*frame)["requestId"], requestID);
}

// Proof of life after a hostile file: a Ping with requestId "ping" must come back within 5 s, so
// the frame loop still handles new requests and is not left blocked on the file.
void expectPingAnswered(HelperProcess& helper, const std::string& id) {
    helper.send(id, "Ping", {{"sequence", 7}}, "ping");
    auto ping = helper.frameOfType("Ping", 5s);
    ASSERT_TRUE(ping) << helper.diagnostics();
    EXPECT_EQ((*ping)["requestId"], "ping");
}
}  // namespace

// The policy file sits where a read could hang: a FIFO with no writer blocks a plain open for
// reading, and /dev/zero never reaches end of file. Each placement must still let the helper say
// hello, answer, shut down with 0 and write no diagnostic line at all.
TEST(InferenceHostileFilesProcessTest, APolicyFileThatIsNoFileStillLetsTheHelperStart) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> place;
    };
    const std::vector<Case> cases = {
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"link to a folder", [](const fs::path& p) { fs::create_directory_symlink("/", p); }},
    };
    // A fresh profile per case, so the file placed for one case is never seen by the next helper.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileFolder folder;
        // Placed before the helper starts, so it is already there at whatever point of the start
        // reads it.
        c.place(folder.profile() / "sibilo-prompt-policy.json");
        auto helper = startHelper(folder);
        const auto id = readHello(helper);
        ASSERT_FALSE(id.empty()) << helper.diagnostics();
        expectPingAnswered(helper, id);
        helper.send(id, "Shutdown", json::object(), "s");
        EXPECT_TRUE(helper.frameOfType("Ack"));
        EXPECT_EQ(helper.waitExit(), 0);
        EXPECT_EQ(helper.diagnostics(), "");
    }
}

// The helper runs against a StandInOwner instead of startHelper, so the test can end the owner
// itself; exiting with 0 within 3 s after that shows a FIFO left the owner watch working.
TEST(InferenceHostileFilesProcessTest, AFifoAtEachPathLeavesTheHelperAnsweringAndFollowingItsMainProcess) {
    struct Case {
        const char* name;
        // Places the FIFO and sends the request that reads it; the expected error code, if any.
        std::function<std::optional<std::string>(HelperProcess&, const std::string&, ProfileFolder&)> act;
        // The policy FIFO must exist before the helper starts, so the loop places it and act only
        // returns nullopt: no Error is awaited for that case.
        bool policy = false;
    };
    const std::vector<Case> cases = {
        {"policy file", [](HelperProcess&, const std::string&, ProfileFolder&) { return std::nullopt; }, true},
        {"model file",
         [](HelperProcess& helper, const std::string& id, ProfileFolder& folder) -> std::optional<std::string> {
             const fs::path model = folder.profile() / "model.bin";
             // EXPECT, not ASSERT: gtest's ASSERT macros return void and cannot be used in a
             // lambda that returns an optional.
             EXPECT_EQ(::mkfifo(model.c_str(), 0644), 0);
             helper.send(id, "LoadModel", {{"modelId", "m"}, {"engine", "whisperCpp"}, {"path", model.string()}},
                         "load");
             return "MODEL_LOAD_FAILED";
         }},
        {"recording",
         [](HelperProcess& helper, const std::string& id, ProfileFolder& folder) -> std::optional<std::string> {
             const std::string session = newSessionID();
             const fs::path recording = folder.audio() / session / "audio.wav";
             fs::create_directories(recording.parent_path());
             EXPECT_EQ(::mkfifo(recording.c_str(), 0644), 0);
             // The transcription reuses requestId "load" so the single expectErrorCode call below,
             // which always checks "load", fits both cases.
             helper.send(id, "Transcribe", {{"sessionId", session}, {"audioPath", recording.string()}}, "load");
             return "TRANSCRIPTION_FAILED";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileFolder folder;
        if (c.policy) {
            ASSERT_EQ(::mkfifo((folder.profile() / "sibilo-prompt-policy.json").c_str(), 0644), 0);
        }
        StandInOwner parent;
        HelperProcess helper(inferenceProgram(),
                             {.arguments = {folder.audio().string(), std::to_string(parent.pid())}});
        const auto id = readHello(helper);
        ASSERT_FALSE(id.empty()) << helper.diagnostics();
        // Only cases that named an error code wait for it; the Error must arrive within 5 s
        // although nothing ever writes to the FIFO.
        if (const auto code = c.act(helper, id, folder)) {
            expectErrorCode(helper.frameOfType("Error", 5s), *code, "load");
        }
        expectPingAnswered(helper, id);
        // Ending the owner must end the helper with status 0 within 3 s, with the FIFO still
        // opened by no writer.
        parent.end();
        EXPECT_EQ(helper.waitExit(3s), 0);
    }
}

// Sparse files of 4 GiB and more, mostly holes. Each must fail with TRANSCRIPTION_FAILED within
// one second of sending, far less than reading gigabytes would take, and the same helper must
// answer every case in turn.
TEST(InferenceHostileFilesProcessTest, RecordingsNoWaveCanBeAreRefusedWithinASecond) {
    struct Case {
        const char* name;
        std::string head;
        uint64_t size;
    };
    // The first case has no header at all; the second's header states 0xFFFFFFFF - 36 data bytes
    // at the front of a 5 GiB file; the third's data chunk claims 0xFFFFFFFF bytes in a file of
    // 0xFFFFFFF0 + 8 = 0xFFFFFFF8 bytes, which cannot hold them.
    const std::vector<Case> cases = {
        {"4 GiB of zeros", "", 4 * GiB},
        {"5 GiB behind a recording's header", header(0xFFFFFFFF - 36), 5 * GiB},
        {"a data chunk running past the end of 4 GiB",
         "RIFF" + le32(0xFFFFFFF0) + "WAVE" + kFormat + "data" + le32(0xFFFFFFFF), uint64_t{0xFFFFFFF0} + 8},
    };
    ProfileFolder folder;
    auto helper = startHelper(folder);
    const auto id = readHello(helper);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string session = newSessionID();
        const fs::path recording = folder.audio() / session / "audio.wav";
        test::TemporaryFolder::writeSparse(recording, c.head, c.size);
        // Timed from the send, so the bound covers every check the helper makes before refusing.
        const auto sent = std::chrono::steady_clock::now();
        helper.send(id, "Transcribe", {{"sessionId", session}, {"audioPath", recording.string()}}, "t");
        expectErrorCode(helper.nextFrame(10s), "TRANSCRIPTION_FAILED", "t");
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
        // Removed at once, so no more than one multi-gigabyte file lies in the audio folder at a
        // time.
        fs::remove(recording);
    }
    helper.send(id, "Shutdown", json::object(), "s");
    EXPECT_TRUE(helper.frameOfType("Ack"));
    EXPECT_EQ(helper.waitExit(), 0);
}

// Sanitizer builds read and convert many times slower; the bounds grow with them and still lie far
// below the time a whole 4 GiB read takes there.
constexpr int sanitizerSlowdown = sanitizerBuild ? 20 : 1;

// A recording valid but huge: the helper begins reading its samples, and a cancel sent once 32 MiB
// have been read must end the transcription within a second, scaled in sanitizer builds.
TEST(InferenceHostileFilesProcessTest, ACancelWhileALargeRecordingIsReadIsAnsweredWithinASecond) {
    ProfileFolder folder;
    auto helper = startHelper(folder);
    const auto id = readHello(helper);
    // The largest recording a WAV can hold: 4 GiB of silence, mostly a hole in the file.
    const std::string session = newSessionID();
    const fs::path recording = folder.audio() / session / "audio.wav";
    // 0xFFFFFFF0 - 36 data bytes make the RIFF size field exactly 0xFFFFFFF0 and the file
    // 0xFFFFFFF0 + 8 bytes long.
    const uint32_t dataBytes = 0xFFFFFFF0u - 36;
    test::TemporaryFolder::writeSparse(recording, header(dataBytes), uint64_t{dataBytes} + 44);

    // Read counter taken before the send, so the 32 MiB threshold counts only this transcription's
    // reads.
    const uint64_t before = bytesRead(helper.pid());
    helper.send(id, "Transcribe", {{"sessionId", session}, {"audioPath", recording.string()}}, "t");
    // Cancel once the helper is well into reading the samples.
    const auto deadline = std::chrono::steady_clock::now() + 10s * sanitizerSlowdown;
    // Polls every millisecond until 32 MiB (32 << 20 bytes) more have been read or the deadline
    // passes.
    while (bytesRead(helper.pid()) < before + (32u << 20) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // Fails the test if the read never got that far, so the cancel below always lands while
    // samples are read, never before reading begins.
    ASSERT_GE(bytesRead(helper.pid()), before + (32u << 20));
    const auto cancelled = std::chrono::steady_clock::now();
    helper.send(id, "CancelTranscription", {{"sessionId", session}}, "c");
    // The CANCELLED Error for transcription "t" comes first; the Ack of the cancel only follows
    // it.
    expectErrorCode(helper.nextFrame(30s), "CANCELLED", "t");
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s * sanitizerSlowdown);
    auto ack = helper.nextFrame();
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["messageType"], "Ack");

    helper.send(id, "Shutdown", json::object(), "s");
    EXPECT_TRUE(helper.frameOfType("Ack"));
    EXPECT_EQ(helper.waitExit(), 0);
}

// Model paths holding a NUL must fail, not be cut at the NUL: the whisper.cpp prefixes name a
// model that loads, so a load reading only up to the NUL would answer "ready". Each case still
// reports "loading" first, then MODEL_LOAD_FAILED with the request's id.
TEST(InferenceHostileFilesProcessTest, ANulInAModelPathFailsTheLoad) {
    ProfileFolder folder;
    // The parakeet folder exists, so its path up to the NUL names a real folder; the sibilo folder
    // is never created.
    fs::create_directories(folder.profile() / "parakeet");
    struct Case {
        const char* engine;
        std::string path;
    };
    // Before the NUL the whisper.cpp paths name a model that loads.
    const std::vector<Case> cases = {
        {"whisperCpp", tinyWhisperModel().string() + std::string("\0junk", 5)},
        {"whisperCpp", tinyWhisperModel().string() + std::string("\0", 1)},
        {"parakeet", (folder.profile() / "parakeet").string() + std::string("\0/x", 3)},
        {"sibilo", (folder.profile() / "sibilo").string() + std::string("\0", 1)},
    };
    auto helper = startHelper(folder);
    const auto id = readHello(helper);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine);
        // nlohmann's json keeps the NUL inside the string and writes it as an escape, so the
        // helper receives the whole path, NUL included.
        helper.send(id, "LoadModel", {{"modelId", "m"}, {"engine", c.engine}, {"path", c.path}}, "l");
        auto loading = helper.nextFrame(30s);
        ASSERT_TRUE(loading) << helper.diagnostics();
        EXPECT_EQ((*loading)["payload"]["state"], "loading");
        expectErrorCode(helper.nextFrame(30s), "MODEL_LOAD_FAILED", "l");
    }
    // The same model without the NUL loads.
    helper.send(id, "LoadModel", {{"modelId", "m"}, {"engine", "whisperCpp"}, {"path", tinyWhisperModel().string()}},
                "ok");
    // The first ModelProgress is "loading"; the second, read next, must be "ready".
    auto ready = helper.frameOfType("ModelProgress", 30s);
    ready = helper.frameOfType("ModelProgress", 30s);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["payload"]["state"], "ready");
    helper.send(id, "Shutdown", json::object(), "s");
    EXPECT_TRUE(helper.frameOfType("Ack", 30s));
    EXPECT_EQ(helper.waitExit(), 0);
}

}  // namespace norvel2::test
