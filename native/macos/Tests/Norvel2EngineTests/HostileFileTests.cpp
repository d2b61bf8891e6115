// Files from outside that are not what they claim: folders, FIFOs, devices and files far too
// large, at the places where the helper reads a recording, a model or its prompt policy.

#include "Norvel2Engine/Audio/AudioReader.h"
#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/CheckedModelFile.h"
#include "Norvel2Engine/CheckedModelLoad.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Parakeet/ParakeetEngine.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "Norvel2Engine/Registry/PromptPolicy.h"
#include "Norvel2Engine/RegularFile.h"
#include "Norvel2Engine/SpeechModelCheck.h"
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"
#include "TemporaryFolder.h"
#include "TestModels/RiffBytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace norvel2;
namespace fs = std::filesystem;

namespace {

// Checks that every reader of outside files (RegularFile, model loads, prompt policy, engine
// registry, recordings, the VAD model and the Parakeet vocabulary) fails at once when a folder, a
// FIFO or a link to a device or FIFO stands where a file should be. Each reader is expected to
// fail in its own way. place builds each such thing, and errorOf and engineCodeOf turn thrown
// errors into values that can be compared. Further tests cover RegularFile size limits and opening
// by names without following links. They also check that huge sparse recordings are refused within
// 500 ms, that readAudio agrees with decodeRecording across buffer edges, and that a cancelled
// read stops.
constexpr uint64_t GiB = uint64_t{1} << 30;
// Session folder name: each recording lives at audio/<session>/audio.wav, and readAudio is given
// the audio folder as its base.
const std::string kHostileSession = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Format chunk shared by every hand-built RIFF header below.
const std::string kFormat = recordingFormatChunk();

// The kinds of thing that can stand where a file is read, other than a regular file.
enum class Stand { folder, fifo, deviceLink, fifoLink };

// One hostile thing and the errno value expected from RegularFile, CheckedModelFile and
// ParakeetEngine::tokens: EISDIR for a folder, EINVAL for the rest.
struct StandCase {
    const char* name;
    Stand stand;
    int error;  // what RegularFile reports
};

const std::vector<StandCase> kStands = {
    {"folder", Stand::folder, EISDIR},
    {"FIFO", Stand::fifo, EINVAL},
    {"link to /dev/zero", Stand::deviceLink, EINVAL},
    {"link to a FIFO", Stand::fifoLink, EINVAL},
};

// Parent folders are made first, since the hostile path may sit several levels down. ASSERT_EQ
// inside this void helper returns only from place, so the calling test goes on after a failed
// mkfifo.
void place(const fs::path& path, Stand stand) {
    fs::create_directories(path.parent_path());
    switch (stand) {
        case Stand::folder:
            fs::create_directory(path);
            break;
        case Stand::fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            break;
        case Stand::deviceLink:
            fs::create_symlink("/dev/zero", path);
            break;
        case Stand::fifoLink: {
            // The FIFO a link points at is a sibling with ".fifo" appended, so "plain" links to
            // "plain.fifo" in the same folder.
            const fs::path target = path.parent_path() / (path.filename().string() + ".fifo");
            ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
            fs::create_symlink(target, path);
            break;
        }
    }
}

// Gives the errno value of a thrown filesystem_error, or 0 when body returns normally. Any other
// exception passes through to the caller.
int errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const fs::filesystem_error& error) {
        return error.code().value();
    }
    return 0;
}

// Gives the EngineError code, or nullopt when body throws no EngineError.
std::optional<EngineError::Code> engineCodeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const EngineError& error) {
        return error.code();
    }
    return std::nullopt;
}

}  // namespace

TEST(HostileFileTest, OnlyRegularFilesAreReadAndNothingWaitsForAWriter) {
    // Every reader of outside files answers at once, each in its own way of failing.
    for (const StandCase& c : kStands) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder folder;

        const fs::path plain = folder.path() / "plain";
        place(plain, c.stand);
        EXPECT_EQ(errorOf([&] { RegularFile file(plain); }), c.error);
        // The checked model load reports these through its own ModelLoadError, not an errno value.
        EXPECT_THROW(CheckedModelLoad model(plain, whisperModelProblem), ModelLoadError);
        EXPECT_EQ(errorOf([&] { CheckedModelFile image(plain); }), c.error);

        const fs::path policy = folder.path() / PromptPolicy::fileName;
        place(policy, c.stand);
        // An unreadable policy reads as an empty set rather than throwing.
        EXPECT_TRUE(PromptPolicy::read(policy).empty());
        // The registry must still build over a folder whose policy file is hostile.
        EXPECT_NO_THROW(EngineRegistry registry(folder.path()));

        const fs::path recording = folder.path() / "audio" / kHostileSession / "audio.wav";
        place(recording, c.stand);
        // A link leads out of the session folder or to another name, which the path rules refuse.
        const bool link = c.stand == Stand::deviceLink || c.stand == Stand::fifoLink;
        // Stays 0 unless the inner errorOf catches a filesystem_error.
        int readError = 0;
        // The inner errorOf catches filesystem errors and the outer engineCodeOf catches engine
        // errors, so each kind of failure lands in its own variable.
        const auto code =
            engineCodeOf([&] { readError = errorOf([&] { readAudio(recording.string(), folder.path() / "audio"); }); });
        // Links must be refused as invalid audio without touching the file, while a folder or FIFO
        // must fail when it is opened, with the table's errno.
        EXPECT_EQ(code, link ? std::optional(EngineError::invalidAudio) : std::nullopt);
        EXPECT_EQ(readError, link ? 0 : c.error);

        const fs::path vad = folder.path() / "vad";
        place(vad / SileroVadModel::kSileroModelFileName, c.stand);
        // The VAD model reports each hostile model file as a VoiceActivityError.
        EXPECT_THROW(SileroVadModel::create({}, vad), VoiceActivityError);

        const fs::path parakeet = folder.path() / "parakeet";
        place(parakeet / "parakeet_vocab.json", c.stand);
        EXPECT_EQ(errorOf([&] { ParakeetEngine::tokens(parakeet); }), c.error);
    }
}

TEST(HostileFileTest, RegularFileLimitsAndContent) {
    test::TemporaryFolder folder;
    const fs::path file = folder.path() / "file";
    test::TemporaryFolder::write(file, "abcdef");
    // The limit is the largest size accepted: six bytes pass with a limit of 6 and fail with EFBIG
    // at 5.
    EXPECT_EQ(RegularFile::read(file, 6), (std::vector<unsigned char>{'a', 'b', 'c', 'd', 'e', 'f'}));
    EXPECT_EQ(errorOf([&] { RegularFile::read(file, 5); }), EFBIG);
    EXPECT_EQ(errorOf([&] { RegularFile::read(folder.path() / "missing", 100); }), ENOENT);

    // A policy file larger than any list of model paths is not read at all.
    const fs::path policy = folder.path() / PromptPolicy::fileName;
    // Only the head holds valid JSON and the rest is holes up to one byte past the limit. The
    // whole file is still refused.
    test::TemporaryFolder::writeSparse(policy, R"(["\/a"])", PromptPolicy::maximumFileBytes + 1);
    EXPECT_TRUE(PromptPolicy::read(policy).empty());
    // The same content at normal size is read, and the JSON escape "\/" gives "/".
    test::TemporaryFolder::write(policy, R"(["\/a"])");
    EXPECT_EQ(PromptPolicy::read(policy), (std::set<std::string>{"/a"}));
}

// A file opened from a folder by names takes no link on the way, wherever a link was put since
// the names were checked.
TEST(HostileFileTest, AFileOpenedFromAFolderByNamesFollowsNoLink) {
    test::TemporaryFolder folder;
    const fs::path outside = folder.path() / "outside";
    test::TemporaryFolder::write(outside / "audio.wav", "outside");
    const fs::path base = folder.path() / "base";
    test::TemporaryFolder::write(base / "session" / "audio.wav", "inside");
    // A file link and a folder link both lead outside base, and "plain" is a regular file used as
    // if it were a folder.
    fs::create_symlink(outside / "audio.wav", base / "session" / "link.wav");
    fs::create_directory_symlink(outside, base / "linked-session");
    test::TemporaryFolder::write(base / "plain", "a file");
    struct Case {
        const char* name;
        std::vector<std::string> names;
        int error;
    };
    // Only the first case opens. In every other case the constructor throws first, so the inner
    // check on "inside" never runs.
    const std::vector<Case> cases = {
        {"the file itself", {"session", "audio.wav"}, 0},
        {"a link to a file", {"session", "link.wav"}, ELOOP},
        {"a link to a folder on the way", {"linked-session", "audio.wav"}, ENOTDIR},
        {"a file on the way", {"plain", "audio.wav"}, ENOTDIR},
        {"a way up", {"..", "outside", "audio.wav"}, EINVAL},
        {"a name holding a separator", {"session/audio.wav"}, EINVAL},
        {"no name", {}, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] {
                      const RegularFile file(base, c.names);
                      EXPECT_EQ(file.readAll(100), (std::vector<unsigned char>{'i', 'n', 's', 'i', 'd', 'e'}));
                  }),
                  c.error);
    }
}

TEST(HostileFileTest, RecordingsNoWaveCanBeAreRefusedWithoutReadingThem) {
    struct Case {
        const char* name;
        std::string head;
        uint64_t size;
    };
    // Each of these is several GiB of holes: reading it whole would take seconds and as much
    // memory, refusing it takes a few header reads.
    const uint64_t riffMaximum = 0xFFFFFFFFull + 8;
    const std::vector<Case> cases = {
        {"4 GiB of zeros", "", 4 * GiB},
        {"5 GiB behind a recording's header", "RIFF" + le32(0xFFFFFFFF) + "WAVE" + kFormat, 5 * GiB},
        {"one byte beyond the largest RIFF size", "RIFF" + le32(0xFFFFFFFF) + "WAVE" + kFormat, riffMaximum + 1},
        {"a data chunk running past the end", "RIFF" + le32(0xFFFFFFF0) + "WAVE" + kFormat + "data" + le32(0xFFFFFFFF),
         uint64_t{0xFFFFFFF0} + 8},
        {"a chunk after the data without its body",
         "RIFF" + le32(0xFFFFFFF0) + "WAVE" + kFormat + "data" + le32(0xFFFFFF00), uint64_t{0xFFFFFFF0} + 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder folder;
        const fs::path recording = folder.path() / "audio" / kHostileSession / "audio.wav";
        test::TemporaryFolder::writeSparse(recording, c.head, c.size);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(engineCodeOf([&] { readAudio(recording.string(), folder.path() / "audio"); }),
                  EngineError::invalidAudio);
        // Staying under 500 ms shows the holes were never read.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    }
}

TEST(HostileFileTest, ReadingAFileAgreesWithDecodingItsBytes) {
    // Recordings whose headers and samples span the reader's buffers.
    const auto samples = [](std::size_t count) {
        std::string body;
        for (std::size_t i = 0; i < count; ++i) body += le16(static_cast<uint16_t>(i * 7919u));
        return body;
    };
    std::string manySmallChunks;
    // Twenty thousand junk chunks with bodies of 0, 1 and 2 bytes in turn push later chunks past
    // the reader's first buffer.
    for (int i = 0; i < 20000; ++i) manySmallChunks += riffChunk("junk", std::string(i % 3, 'x'));
    struct Case {
        const char* name;
        std::string chunks;
    };
    const std::vector<Case> cases = {
        {"one sample", kFormat + riffChunk("data", samples(1))},
        {"three blocks and a bit", kFormat + riffChunk("data", samples(3 * (1 << 19) + 5))},
        {"data before format", riffChunk("data", samples(1000)) + kFormat},
        {"headers beyond the first buffer", manySmallChunks + kFormat + riffChunk("data", samples(300))},
        {"format beyond the first buffer and data inside it",
         riffChunk("data", samples(40000)) + manySmallChunks + kFormat},
        {"no format", riffChunk("data", samples(10))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The RIFF size counts the four bytes of "WAVE" plus every chunk.
        const std::string bytes = "RIFF" + le32(static_cast<uint32_t>(c.chunks.size() + 4)) + "WAVE" + c.chunks;
        std::optional<std::vector<float>> decoded;
        try {
            decoded = decodeRecording(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        } catch (const EngineError&) {}

        test::TemporaryFolder folder;
        const fs::path recording = folder.path() / "audio" / kHostileSession / "audio.wav";
        test::TemporaryFolder::write(recording, bytes);
        std::optional<std::vector<float>> read;
        try {
            read = readAudio(recording.string(), folder.path() / "audio");
        } catch (const EngineError&) {}
        // Either both give the same samples or both threw an EngineError.
        EXPECT_EQ(read, decoded);
    }
}

TEST(HostileFileTest, ACancelledTranscriptionStopsReadingItsRecording) {
    test::TemporaryFolder folder;
    const fs::path recording = folder.path() / "audio" / kHostileSession / "audio.wav";
    // Eight MiB of data holes. The sizes 36 + data and 44 + data assume a 44-byte header ahead of
    // the data.
    const uint64_t dataBytes = 8u << 20;
    test::TemporaryFolder::writeSparse(recording,
                                       "RIFF" + le32(static_cast<uint32_t>(36 + dataBytes)) + "WAVE" + kFormat +
                                           "data" + le32(static_cast<uint32_t>(dataBytes)),
                                       44 + dataBytes);
    Cancellation cancellation;
    // A Cancellation not yet cancelled lets the whole read finish: 8 MiB at two bytes a sample is
    // 4194304 samples.
    EXPECT_EQ(readAudio(recording.string(), folder.path() / "audio", &cancellation).size(), dataBytes / 2);
    cancellation.cancel();
    // After cancel() the same read throws CancellationError instead of returning samples.
    EXPECT_THROW(readAudio(recording.string(), folder.path() / "audio", &cancellation), CancellationError);
}
