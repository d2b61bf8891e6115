// The helper against files that change while it uses them, as a careless model updater or a
// hostile main process would change them: a model cut, grown, overwritten or replaced while it
// loads, a recording swapped for a link to one outside the audio folder between the check of
// its path and its reading, and a recording path cut short by a NUL. Every case ends in an
// answer, the helper keeps answering, and nothing outside the audio folder is ever read.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "HelperProcess.h"
#include "InferenceTestSupport.h"
#include "TemporaryFolder.h"

namespace norvel2::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Anonymous resident memory of a process in bytes: what a model's weights fill as they load.
uint64_t anonymousBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
    }
    return 0;
}

void expectStillAnswering(HelperProcess& helper, const std::string& id) {
    helper.send(id, "Ping", {{"sequence", 3}}, "ping");
    const auto pong = helper.frameOfType("Ping", 30s);
    ASSERT_TRUE(pong) << "the helper no longer answers: " << helper.diagnostics();
    EXPECT_EQ((*pong)["requestId"], "ping");
}

// The answer that ends a "LoadModel": "ready" or the code of its "Error".
std::string loadAnswer(HelperProcess& helper) {
    auto frame = helper.nextFrame(60s);
    while (frame && (*frame)["messageType"] == "ModelProgress" && (*frame)["payload"]["state"] == "loading") {
        frame = helper.nextFrame(60s);
    }
    if (!frame) {
        const auto status = helper.waitExit(1s);
        return status ? "the helper ended with status " + std::to_string(*status) : "no answer";
    }
    if ((*frame)["messageType"] == "ModelProgress") return (*frame)["payload"]["state"];
    if ((*frame)["messageType"] == "Error") return (*frame)["payload"]["code"];
    return frame->dump();
}

// Holds a process stopped while it lives.
class ProcessStop {
public:
    explicit ProcessStop(pid_t pid) : pid_(pid) {
        ::kill(pid_, SIGSTOP);
        EXPECT_TRUE(eventually([this] { return state() == 'T'; })) << "the process did not stop";
    }
    ~ProcessStop() { ::kill(pid_, SIGCONT); }
    ProcessStop(const ProcessStop&) = delete;
    ProcessStop& operator=(const ProcessStop&) = delete;

private:
    char state() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto end = text.rfind(')');
        return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
    }

    pid_t pid_;
};

void writeBlocks(int fd, uint64_t from, uint64_t bytes) {
    const std::string block(std::size_t{1} << 20, '\xA5');
    for (uint64_t done = 0; done < bytes;) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(block.size(), bytes - done));
        ASSERT_EQ(::pwrite(fd, block.data(), n, static_cast<off_t>(from + done)), static_cast<ssize_t>(n));
        done += n;
    }
}

// The answer to one "Transcribe": the recording's length in milliseconds as the result reports
// it, or the code of its "Error".
std::string transcribe(HelperProcess& helper, const std::string& id, const std::string& session,
                       const std::string& audioPath) {
    helper.send(id, "Transcribe", {{"sessionId", session}, {"audioPath", audioPath}}, "t");
    const auto answer = helper.nextFrame(30s);
    if (!answer) return "no answer";
    // Acknowledged once the transcription has left the helper's table, so the session can be
    // asked for again at once.
    helper.send(id, "CancelTranscription", {{"sessionId", newSessionID()}}, "sync");
    if (!helper.frameOfType("Ack", 30s)) return "no acknowledgement after " + answer->dump();
    if ((*answer)["messageType"] == "Error") return (*answer)["payload"]["code"];
    if ((*answer)["messageType"] != "TranscriptionResult") return answer->dump();
    return std::to_string(static_cast<int>((*answer)["payload"]["durations"]["audioMs"].get<double>())) + " ms";
}

void loadTinyModel(HelperProcess& helper, const std::string& id) {
    helper.send(id, "LoadModel", {{"modelId", "m"}, {"engine", "whisperCpp"}, {"path", tinyWhisperModel().string()}},
                "load");
    ASSERT_EQ(loadAnswer(helper), "ready") << helper.diagnostics();
}

}  // namespace

// A base-size Whisper model, as the whisper.cpp engine's file and as a Sibilo folder's, changed
// at several points of its load; the helper is held stopped while the change is made, so all of
// it lands at that point. Bytes that are no model's (0xA5 throughout) stand in for whatever an
// updater writes: read as structure they would give the library sizes it cannot survive.
TEST(InferenceFilesUnderChangeProcessTest, AModelChangedWhileItLoadsIsAnsweredAndTheHelperGoesOn) {
    struct Change {
        const char* name;
        std::function<void(const fs::path& model, uint64_t size)> apply;
    };
    const std::vector<Change> changes = {
        {"cut to half", [](const fs::path& m, uint64_t size) { ASSERT_EQ(::truncate(m.c_str(), size / 2), 0); }},
        {"cut to nothing", [](const fs::path& m, uint64_t) { ASSERT_EQ(::truncate(m.c_str(), 0), 0); }},
        {"overwritten in place",
         [](const fs::path& m, uint64_t size) {
             const int fd = ::open(m.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             writeBlocks(fd, 0, size);
             ::close(fd);
         }},
        {"grown",
         [](const fs::path& m, uint64_t size) {
             const int fd = ::open(m.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             writeBlocks(fd, size, 16u << 20);
             ::close(fd);
         }},
        {"replaced by another file",
         [](const fs::path& m, uint64_t) { ASSERT_EQ(::rename((m.string() + ".new").c_str(), m.c_str()), 0); }},
    };
    ProfileFolder folder;
    struct Engine {
        const char* kind;
        fs::path path;   // what "LoadModel" names
        fs::path model;  // the file that changes
        // How far the weights have loaded when the file changes, as a share of the file: 0 is
        // as soon as the load begins.
        std::vector<double> points;
    };
    const std::vector<Engine> engines = {
        {"whisperCpp", folder.profile() / "model.bin", folder.profile() / "model.bin", {0.0, 0.3, 0.7}},
        {"sibilo", folder.profile() / "sibilo", folder.profile() / "sibilo" / "ggml-model.bin", {0.5}},
    };
    fs::create_directories(folder.profile() / "sibilo");

    const fs::path& original = productionWhisperModel();
    const uint64_t size = fs::file_size(original);
    auto helper = startHelper(folder);
    const auto id = readHello(helper);
    ASSERT_FALSE(id.empty()) << helper.diagnostics();

    for (const Engine& engine : engines) {
        for (const Change& change : changes) {
            for (const double point : engine.points) {
                SCOPED_TRACE(std::string(engine.kind) + ": " + change.name + " at " + std::to_string(point));
                const fs::path& model = engine.model;
                fs::copy_file(original, model, fs::copy_options::overwrite_existing);
                TemporaryFolder::write(model.string() + ".new", std::string(std::size_t{4} << 20, '\xA5'));
                const uint64_t before = anonymousBytes(helper.pid());
                helper.send(id, "LoadModel",
                            {{"modelId", "m"}, {"engine", engine.kind}, {"path", engine.path.string()}}, "load");
                const auto loading = helper.nextFrame(30s);
                ASSERT_TRUE(loading) << helper.diagnostics();
                ASSERT_EQ((*loading)["payload"]["state"], "loading");
                eventually([&] { return anonymousBytes(helper.pid()) >= before + static_cast<uint64_t>(point * size); },
                           30s);
                {
                    // The whole change lands at this point of the load, however long it takes to make.
                    const ProcessStop stop(helper.pid());
                    change.apply(model, size);
                }

                const std::string answer = loadAnswer(helper);
                EXPECT_TRUE(answer == "ready" || answer == "MODEL_LOAD_FAILED")
                    << answer << ": " << helper.diagnostics();
                ASSERT_NO_FATAL_FAILURE(expectStillAnswering(helper, id));
                helper.send(id, "UnloadModel", json::object(), "unload");
                ASSERT_TRUE(helper.frameOfType("Ack", 30s)) << helper.diagnostics();
            }
        }
    }

    // The next model loads as ever.
    fs::copy_file(original, engines[0].model, fs::copy_options::overwrite_existing);
    helper.send(id, "LoadModel", {{"modelId", "m"}, {"engine", "whisperCpp"}, {"path", engines[0].path.string()}},
                "load");
    EXPECT_EQ(loadAnswer(helper), "ready") << helper.diagnostics();
    helper.send(id, "Shutdown", json::object(), "s");
    EXPECT_TRUE(helper.frameOfType("Ack", 30s));
    EXPECT_EQ(helper.waitExit(), 0);
    EXPECT_EQ(helper.diagnostics(), "");
}

// A recording swapped again and again with a link to one outside the audio folder, while the
// helper is asked to transcribe it: the swap may come between the check of the path and the
// opening of the file, and still nothing outside the audio folder is ever read. No model is
// loaded, so each transcription fails once its recording is read; the helper's read counter
// tells whether that was the small recording inside or the large one outside.
TEST(InferenceFilesUnderChangeProcessTest, ARecordingSwappedForALinkIsNeverReadFromOutsideTheAudioFolder) {
    ProfileFolder folder;
    ProfileFolder outside;
    const std::string session = newSessionID();
    const fs::path recording = folder.writeRecording(session, 16'000);
    const fs::path away = outside.writeRecording(session, 4'000'000);
    const uint64_t awayBytes = fs::file_size(away);
    struct Swap {
        const char* name;
        fs::path place;  // swapped with a link to the same thing outside
        fs::path target;
    };
    const std::vector<Swap> swaps = {
        {"the recording", recording, away},
        {"the session folder", recording.parent_path(), away.parent_path()},
    };
    auto helper = startHelper(folder);
    const auto id = readHello(helper);
    ASSERT_FALSE(id.empty()) << helper.diagnostics();

    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.name);
        const fs::path link = swap.place.string() + ".link";
        fs::create_symlink(swap.target, link);
        std::atomic<bool> stop{false};
        std::atomic<int> swapped{0};
        std::thread swapper([&] {
            while (!stop) {
                if (::renameat2(AT_FDCWD, swap.place.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
                    ++swapped;
                }
            }
        });
        for (int i = 0; i < 100; ++i) {
            const uint64_t before = bytesRead(helper.pid());
            EXPECT_EQ(transcribe(helper, id, session, recording.string()), "TRANSCRIPTION_FAILED");
            EXPECT_LT(bytesRead(helper.pid()) - before, awayBytes) << "transcription " << i << " read outside";
        }
        stop = true;
        swapper.join();
        EXPECT_GT(swapped, 100);
        if (fs::is_symlink(swap.place)) {
            ASSERT_EQ(::renameat2(AT_FDCWD, swap.place.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
        }
        fs::remove(link);
    }
    // Put back as it was, the recording reads as ever.
    ASSERT_NO_FATAL_FAILURE(loadTinyModel(helper, id));
    EXPECT_EQ(transcribe(helper, id, session, recording.string()), "1000 ms");
    helper.send(id, "Shutdown", json::object(), "s");
    EXPECT_TRUE(helper.frameOfType("Ack", 30s));
    EXPECT_EQ(helper.waitExit(), 0);
}

// The file system would read such a path only up to the NUL, where the helper's own checks
// found a recording; it is refused as a recording that cannot be read is.
TEST(InferenceFilesUnderChangeProcessTest, ARecordingPathHoldingANulIsRefused) {
    ProfileFolder folder;
    const std::string session = newSessionID();
    const fs::path recording = folder.writeRecording(session, 1600);
    auto helper = startHelper(folder);
    const auto id = readHello(helper);
    ASSERT_FALSE(id.empty()) << helper.diagnostics();
    ASSERT_NO_FATAL_FAILURE(loadTinyModel(helper, id));
    for (const std::string& tail : {std::string("\0.txt", 5), std::string("\0", 1)}) {
        EXPECT_EQ(transcribe(helper, id, session, recording.string() + tail), "TRANSCRIPTION_FAILED");
    }
    // Nothing of it stays: the recording itself reads as ever.
    EXPECT_EQ(transcribe(helper, id, session, recording.string()), "100 ms");
    helper.send(id, "Shutdown", json::object(), "s");
    EXPECT_TRUE(helper.frameOfType("Ack", 30s));
    EXPECT_EQ(helper.waitExit(), 0);
}

}  // namespace norvel2::test
