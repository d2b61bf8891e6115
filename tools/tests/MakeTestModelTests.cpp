/*
 * Runs the norvel2-make-test-model executable as a child process and judges it by its exit status,
 * its captured output streams and the file it writes. run() puts the executable in front of the
 * arguments, sends the child's standard output and error to files in the scratch folder, polls
 * until the child exits or 120 seconds pass, and then reads both files. The tests check three
 * things. Every model kind must pass its structure check. Bad command lines must exit with the
 * usage status and create nothing. An uncreatable path must exit with the cannot-create status.
 */
#include "ModelTestSupport.h"

#include "Norvel2Engine/SpeechModelCheck.h"
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// Declared so that posix_spawn can hand the test's own environment to the child.
extern char** environ;

namespace norvel2 {
namespace {

using testing::ScratchFolder;

// A status of -1 with both strings empty means the child never started or was killed at the
// deadline.
struct Outcome {
    int status = -1;
    std::string out;
    std::string error;
};

// Runs norvel2-make-test-model, giving up after a deadline.
Outcome run(const ScratchFolder& folder, std::vector<std::string> arguments) {
    // arguments is taken by value, so inserting the executable as argv[0] leaves the caller's
    // vector alone. argv points into these strings, so they must outlive the spawn.
    arguments.insert(arguments.begin(), NORVEL2_MAKE_TEST_MODEL);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    const auto outPath = folder.file("stdout.txt"), errorPath = folder.file("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both capture files are truncated on each run, so one scratch folder can serve many runs and
    // each outcome holds only the latest run's text.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The actions are released before the result is checked, so they are freed on failure too.
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return outcome;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    // Polls with WNOHANG every 5 ms instead of blocking, so a child that hangs can be killed once
    // the deadline passes.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "norvel2-make-test-model did not finish in time";
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child killed by a signal is reported as 128 plus the signal number, like a shell does.
    // SIGKILL (9), for example, gives 137.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = testing::readBytes(outPath);
    outcome.error = testing::readBytes(errorPath);
    return outcome;
}

// A view of the string's bytes without a copy. It is valid only while image lives.
std::span<const unsigned char> asBytes(const std::string& image) {
    return {reinterpret_cast<const unsigned char*>(image.data()), image.size()};
}

struct WriteCase {
    const char* kind;
    std::string (*problem)(std::span<const unsigned char>);
};

TEST(MakeTestModelProcessTest, WritesEveryKindAsASoundModel) {
    ScratchFolder folder;
    const WriteCase cases[] = {
        {"whisper", whisperModelProblem},           {"whisper-silent", whisperModelProblem},
        {"silero-vad", sileroModelProblem},         {"silero-vad-speech", sileroModelProblem},
        {"silero-vad-silence", sileroModelProblem}, {"parakeet", parakeetModelProblem},
        {"parakeet-silent", parakeetModelProblem},  {"parakeet-repeat", parakeetModelProblem},
    };
    for (const WriteCase& c : cases) {
        const auto path = folder.file(std::string(c.kind) + ".bin");
        // Each kind goes to its own file, named after the kind, with a fixed seed.
        const Outcome outcome = run(folder, {c.kind, path.string(), "--seed=42"});
        EXPECT_EQ(outcome.status, 0) << c.kind << ": " << outcome.error;
        EXPECT_EQ(outcome.out, "") << c.kind;
        // The whole file is read and handed to the structure check for that kind. An empty string
        // means no problem was found.
        EXPECT_EQ(c.problem(asBytes(testing::readBytes(path))), "") << c.kind;
    }
}

TEST(MakeTestModelProcessTest, BadCommandLinesFailWithUsageStatusAndWriteNothing) {
    ScratchFolder folder;
    const std::string path = folder.file("model.bin").string();
    // In order: no arguments, a missing path, an unknown kind, an unknown flag, a non-numeric
    // seed, an empty seed, an unknown option and an extra positional argument.
    const std::vector<std::vector<std::string>> commandLines = {
        {},
        {"whisper"},
        {"bogus", path},
        {"silero-vad", path, "--production"},
        {"whisper", path, "--seed=twelve"},
        {"whisper", path, "--seed="},
        {"whisper", path, "--fast"},
        {"whisper", path, "extra"},
    };
    for (const auto& commandLine : commandLines) {
        const Outcome outcome = run(folder, commandLine);
        EXPECT_EQ(outcome.status, 64) << ::testing::PrintToString(commandLine);
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.error, "");
        // Every command line shares one path, so a file left by any of them would also fail every
        // later case.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(MakeTestModelProcessTest, UnwritablePathFailsWithCannotCreateStatus) {
    ScratchFolder folder;
    // The parent folder does not exist, so the file cannot be created.
    const Outcome outcome = run(folder, {"whisper", folder.file("no-such-folder/model.bin").string()});
    EXPECT_EQ(outcome.status, 73);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.error, "");
}

}  // namespace
}  // namespace norvel2
