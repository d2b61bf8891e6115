/*
 * Checks that silenceSpeechLibraryLogs keeps whisper, the whisper VAD and parakeet from writing to
 * standard output or error, and that a ggml abort leaves a single line. The first test points both
 * stream descriptors at one file, then loads, runs and fails to load each library. The second test
 * aborts in a forked child that has its streams sent to a file, and compares that file exactly.
 */
#include "ModelTestSupport.h"

#include "Norvel2Engine/SpeechLibraryLog.h"
#include "TestModels/ParakeetTestModel.h"
#include "TestModels/SileroVadTestModel.h"
#include "TestModels/WhisperTestModel.h"

#include <ggml.h>
#include <parakeet.h>
#include <whisper.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>

namespace norvel2 {
namespace {

using testing::ScratchFolder;

// Points standard output and standard error at one file while alive.
class StandardStreamsCapture {
public:
    // stdio buffers are flushed before the switch, so earlier text does not land in the capture
    // file. dup keeps the original descriptors so they can be restored.
    explicit StandardStreamsCapture(const std::filesystem::path& file) : file_(file) {
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = ::dup(STDOUT_FILENO);
        savedError_ = ::dup(STDERR_FILENO);
        const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(target, STDOUT_FILENO);
        ::dup2(target, STDERR_FILENO);
        ::close(target);
    }
    // Restores the streams even when a test leaves early through a failed assertion.
    ~StandardStreamsCapture() { restore(); }

    // Restores first so that buffered output reaches the file before it is read.
    std::string finish() {
        restore();
        return testing::readBytes(file_);
    }

private:
    void restore() {
        // -1 marks the streams as already restored, so finish followed by the destructor restores
        // only once.
        if (savedOut_ < 0) return;
        // Flushing before switching back sends text buffered during the capture into the file, not
        // to the real streams.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut_, STDOUT_FILENO);
        ::dup2(savedError_, STDERR_FILENO);
        ::close(savedOut_);
        ::close(savedError_);
        savedOut_ = savedError_ = -1;
    }

    std::filesystem::path file_;
    int savedOut_ = -1;
    int savedError_ = -1;
};

// Loading, running and failing to load each library, which all log freely by default.
void exerciseLibraries(const ScratchFolder& folder) {
    const std::vector<float> audio = testing::oneSecondOfAudio();
    const int count = static_cast<int>(audio.size());

    whisper_context_params whisperParams = whisper_context_default_params();
    whisperParams.use_gpu = false;
    whisperParams.flash_attn = true;
    if (whisper_context* context =
            whisper_init_from_file_with_params(folder.file("whisper.bin").c_str(), whisperParams)) {
        whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params.n_threads = 2;
        params.print_progress = false;
        whisper_full(context, params, audio.data(), count);
        whisper_free(context);
    }
    // garbage.bin is not a model, so this load exercises each library's failure path, which also
    // logs.
    whisper_free(whisper_init_from_file_with_params(folder.file("garbage.bin").c_str(), whisperParams));

    whisper_vad_context_params vadParams = whisper_vad_default_context_params();
    vadParams.n_threads = 2;
    if (whisper_vad_context* context =
            whisper_vad_init_from_file_with_params(folder.file("vad.bin").c_str(), vadParams)) {
        whisper_vad_detect_speech(context, audio.data(), count);
        whisper_vad_free(context);
    }
    whisper_vad_free(whisper_vad_init_from_file_with_params(folder.file("garbage.bin").c_str(), vadParams));

    parakeet_context_params parakeetParams = parakeet_context_default_params();
    parakeetParams.use_gpu = false;
    if (parakeet_context* context =
            parakeet_init_from_file_with_params(folder.file("parakeet.bin").c_str(), parakeetParams)) {
        parakeet_full_params params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
        params.n_threads = 2;
        parakeet_full(context, params, audio.data(), count);
        parakeet_free(context);
    }
    parakeet_free(parakeet_init_from_file_with_params(folder.file("garbage.bin").c_str(), parakeetParams));
}

TEST(SpeechLibraryLogModelTest, SilencedLibrariesWriteNothingToStandardStreams) {
    ScratchFolder folder;
    writeWhisperModel(folder.file("whisper.bin"));
    writeSileroVadModel(folder.file("vad.bin"));
    writeParakeetModel(folder.file("parakeet.bin"));
    testing::writeBytes(folder.file("garbage.bin"), "not a model");

    // Silencing is done before the capture starts, and the models are written before it, so only
    // library output can reach the file.
    silenceSpeechLibraryLogs();
    StandardStreamsCapture capture(folder.file("streams.txt"));
    exerciseLibraries(folder);
    EXPECT_EQ(capture.finish(), "");
}

// ggml's own abort report prints its message and starts a debugger against the process to print
// a backtrace (or prints one itself where there is no debugger): anything beyond the one line
// shows in the streams.
TEST(SpeechLibraryLogTest, AnAbortOfTheLibraryLeavesOneLineAndStartsNoDebugger) {
    ScratchFolder folder;
    const std::filesystem::path streams = folder.file("streams.txt");
    // Forking lets the abort kill only the child.
    const pid_t child = ::fork();
    if (child == 0) {
        const int target = ::open(streams.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(target, STDOUT_FILENO);
        ::dup2(target, STDERR_FILENO);
        // The child silences the logs after its redirect, so whatever the abort handler prints
        // lands in the file.
        silenceSpeechLibraryLogs();
        // The arguments take the form of a ggml assertion. The expected line below shows how they
        // are formatted.
        ggml_abort("ggml-backend.cpp", 194, "GGML_ASSERT(%s) failed", "buffer");
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must die from a signal, not exit normally.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    // Exactly one line must appear. A backtrace or any debugger output would add more.
    EXPECT_EQ(testing::readBytes(streams), "SPEECH_LIBRARY_ABORTED:ggml-backend.cpp:194: GGML_ASSERT(buffer) failed\n");
}

}  // namespace
}  // namespace norvel2
