/*
 * Tests the WAVE reader and the rules on where a recording may lie. decodeRecording accepts only
 * 16-bit mono PCM at 16000 Hz with byte rate 32000 and block align 2, with fmt chunks that agree,
 * exactly one non-empty data chunk and no bytes left over, and it turns each little-endian sample
 * into a float by dividing by 32768. readAudio and checkRecording also require the file to be
 * audio.wav in a UUID-named folder directly under the audio folder, with links and the working
 * folder resolved. Bad content raises EngineError invalidAudio, while a file that cannot be opened
 * or named raises filesystem_error.
 */
#include "Norvel2Engine/Audio/AudioReader.h"
#include "Norvel2Engine/EngineError.h"
#include "StandardErrorCapture.h"
#include "TemporaryFolder.h"
#include "TestModels/RiffBytes.h"
#include "WaveHeader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace norvel2;
namespace fs = std::filesystem;

namespace {

// The defaults are the one accepted format: tag 1, one channel, 16000 Hz, byte rate 32000 = 16000
// × 2 bytes, block align 2 and 16 bits; `extra` is appended after the 16 standard bytes.
std::string format(uint16_t tag = 1, uint16_t channels = 1, uint32_t rate = 16000, uint32_t byteRate = 32000,
                   uint16_t align = 2, uint16_t bits = 16, std::string extra = {}) {
    return riffChunk("fmt ",
                     le16(tag) + le16(channels) + le32(rate) + le32(byteRate) + le16(align) + le16(bits) + extra);
}

// Any refusal must be invalidAudio; an EngineError of another code fails the expectation, and any
// other exception type escapes and fails the test.
std::optional<std::vector<float>> decode(const std::string& bytes) {
    try {
        return decodeRecording(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    } catch (const EngineError& error) {
        EXPECT_EQ(error.code(), EngineError::invalidAudio);
        return std::nullopt;
    }
}

// An upper-case UUID; the path tests show that the lower-case form is accepted too.
const std::string kSession = "0F8FAD5B-D9CB-469F-A165-70867728950E";

}  // namespace

TEST(AudioReaderTest, LayoutTable) {
    // A data chunk holding one 16-bit sample, 2 bytes.
    const std::string oneSample = riffChunk("data", std::string("\x01\x00", 2));
    const std::string withRiffPlusOne = [&] {
        std::string bytes = riffFile(format() + oneSample);
        // Offset 4 is the RIFF size field, normally the file size − 8; writing size − 7 claims one
        // byte more than follows.
        bytes.replace(4, 4, le32(static_cast<uint32_t>(bytes.size() - 7)));
        return bytes;
    }();
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<size_t> samples;  // none: refused
    };
    // Byte counts: the 12-byte RIFF header, the 24-byte fmt chunk and the 8-byte data header make
    // 44, and one sample makes 46. Odd-length chunks need their pad byte even when last, and stray
    // bytes after the last chunk, fewer than a chunk header, are refused.
    const std::vector<Case> cases = {
        {"46-byte file, one sample", riffFile(format() + oneSample), 1},
        {"44-byte header with empty data", riffFile(format() + riffChunk("data", "")), std::nullopt},
        {"data before fmt", riffFile(oneSample + format()), 1},
        {"two data chunks", riffFile(format() + oneSample + oneSample), std::nullopt},
        {"two valid fmt chunks", riffFile(format() + format() + oneSample), 1},
        {"second fmt at 48000 Hz", riffFile(format() + format(1, 1, 48000, 96000) + oneSample), std::nullopt},
        {"fmt with 2 extra bytes", riffFile(format(1, 1, 16000, 32000, 2, 16, std::string(2, '\0')) + oneSample), 1},
        {"fmt shorter than 16", riffFile(riffChunk("fmt ", std::string(14, '\0')) + oneSample), std::nullopt},
        {"odd unknown chunk with pad", riffFile(format() + riffChunk("LIST", "abc") + oneSample), 1},
        {"odd unknown last chunk without pad", riffFile(format() + oneSample + riffChunk("LIST", "abc", false)),
         std::nullopt},
        {"odd data length", riffFile(format() + riffChunk("data", "abc")), std::nullopt},
        {"chunk longer than the file", riffFile(format() + "data" + le32(100) + "xx"), std::nullopt},
        {"one stray byte", riffFile(format() + oneSample + "x"), std::nullopt},
        {"seven stray bytes", riffFile(format() + oneSample + "1234567"), std::nullopt},
        {"RIFF size off by one", withRiffPlusOne, std::nullopt},
        {"no fmt", riffFile(riffChunk("LIST", std::string(16, 'x')) + oneSample), std::nullopt},
        {"no data", riffFile(format() + riffChunk("LIST", std::string(8, 'x'))), std::nullopt},
        {"extensible format", riffFile(format(0xFFFE) + oneSample), std::nullopt},
        {"stereo", riffFile(format(1, 2, 16000, 64000, 4, 16) + oneSample), std::nullopt},
        {"8-bit", riffFile(format(1, 1, 16000, 16000, 1, 8) + oneSample), std::nullopt},
        {"24-bit", riffFile(format(1, 1, 16000, 48000, 3, 24) + oneSample), std::nullopt},
        {"44.1 kHz", riffFile(format(1, 1, 44100, 88200) + oneSample), std::nullopt},
        {"byte rate 32001", riffFile(format(1, 1, 16000, 32001) + oneSample), std::nullopt},
        {"not RIFF", "RIFX" + riffFile(format() + oneSample).substr(4), std::nullopt},
        {"not WAVE", riffFile(format() + oneSample).replace(8, 4, "AVI "), std::nullopt},
        {"43 bytes", riffFile(format() + oneSample).substr(0, 43), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = decode(c.bytes);
        // Acceptance must match first; only the sample count of an accepted file is then compared.
        ASSERT_EQ(result.has_value(), c.samples.has_value());
        if (result) {
            EXPECT_EQ(result->size(), *c.samples);
        }
    }
}

TEST(AudioReaderTest, SampleValuesAndOrder) {
    // Little-endian samples: 0x8000 = −32768, 0x7FFF = 32767, 0, and 0xFFFF = −1.
    const std::string body = std::string("\x00\x80", 2) + std::string("\xFF\x7F", 2) + std::string("\x00\x00", 2) +
                             std::string("\xFF\xFF", 2);
    const auto samples = decode(riffFile(format() + riffChunk("data", body)));
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->size(), 4u);
    // −32768 / 32768 is exactly −1, and dividing by 32768 keeps the largest sample, 32767, just
    // under 1.
    EXPECT_EQ((*samples)[0], -1.0f);
    EXPECT_EQ((*samples)[1], 32767.0f / 32768.0f);
    EXPECT_EQ((*samples)[2], 0.0f);
    EXPECT_EQ((*samples)[3], -1.0f / 32768.0f);
}

class AudioReaderPathTest : public ::testing::Test {
protected:
    fs::path audio() const { return folder_.path() / "audio"; }
    fs::path recording(const std::string& session = kSession, const std::string& name = "audio.wav") const {
        return audio() / session / name;
    }
    // Writes a valid recording of two silent samples (4 data bytes), which is why accepted() looks
    // for a size of 2.
    void put(const fs::path& file) const {
        test::TemporaryFolder::write(file, riffFile(format() + riffChunk("data", std::string(4, '\0'))));
    }
    // True only if the file is read as two samples; a refusal must be invalidAudio, and any other
    // error escapes.
    bool accepted(const fs::path& path, const fs::path& directory) const {
        try {
            return readAudio(path.string(), directory).size() == 2;
        } catch (const EngineError& error) {
            EXPECT_EQ(error.code(), EngineError::invalidAudio);
            return false;
        }
    }
    test::TemporaryFolder folder_;
};

TEST_F(AudioReaderPathTest, WhereRecordingsBelong) {
    put(recording());
    EXPECT_TRUE(accepted(recording(), audio()));
    put(recording("not-a-uuid"));
    EXPECT_FALSE(accepted(recording("not-a-uuid"), audio()));
    // A session folder one level too deep is refused: the session must sit directly under the
    // audio folder.
    put(audio() / "extra" / kSession / "audio.wav");
    EXPECT_FALSE(accepted(audio() / "extra" / kSession / "audio.wav", audio()));
    put(audio() / "audio.wav");
    EXPECT_FALSE(accepted(audio() / "audio.wav", audio()));
    // The file name is compared case-sensitively.
    put(recording(kSession, "Audio.wav"));
    EXPECT_FALSE(accepted(recording(kSession, "Audio.wav"), audio()));
    const std::string lower = "0f8fad5b-d9cb-469f-a165-70867728950e";
    put(recording(lower));
    EXPECT_TRUE(accepted(recording(lower), audio()));
}

TEST_F(AudioReaderPathTest, RelativePathAndLinks) {
    put(recording());
    // The audio folder reached through a link is the same folder.
    fs::create_directory_symlink(audio(), folder_.path() / "linked");
    EXPECT_TRUE(accepted(recording(), folder_.path() / "linked"));
    EXPECT_TRUE(accepted(folder_.path() / "linked" / kSession / "audio.wav", audio()));
    // A session folder that is a link to a folder of another name is refused.
    const std::string other = "11111111-2222-3333-4444-555555555555";
    fs::create_directory_symlink(audio() / kSession, audio() / other);
    EXPECT_FALSE(accepted(recording(other), audio()));
    // Relative to the working folder.
    const fs::path saved = fs::current_path();
    // The working folder is process-wide, so it is restored before the expectation is checked, and
    // a failure cannot leave later tests in this folder.
    fs::current_path(folder_.path());
    const bool relative = accepted(fs::path("audio") / kSession / "audio.wav", audio());
    fs::current_path(saved);
    EXPECT_TRUE(relative);
}

// The file system would read such a path only up to the NUL, which names another file.
TEST_F(AudioReaderPathTest, APathHoldingANulIsARecordingThatCannotBeRead) {
    put(recording());
    // After the NUL: an extension, nothing, and a further path component.
    for (const char* tail : {".txt", "", "/x"}) {
        SCOPED_TRACE(tail);
        try {
            readAudio(recording().string() + std::string(1, '\0') + tail, audio());
            ADD_FAILURE() << "a path holding a NUL was read";
        } catch (const fs::filesystem_error& error) {
            // The NUL is reported as a filesystem_error with EINVAL, not as invalidAudio.
            EXPECT_EQ(error.code().value(), EINVAL);
        }
    }
    // Ensures the refusal came from the NUL and not from the file, which the plain path still
    // reads.
    EXPECT_TRUE(accepted(recording(), audio()));
}

TEST_F(AudioReaderPathTest, MissingFileIsAReadErrorNotInvalidAudio) {
    test::StandardErrorCapture capture;
    fs::create_directories(audio() / kSession);
    // A missing file is a filesystem_error and not invalidAudio.
    EXPECT_THROW(readAudio(recording().string(), audio()), fs::filesystem_error);
    // Invalid content is invalidAudio and writes nothing.
    test::TemporaryFolder::write(recording(), "RIFF");
    EXPECT_THROW(readAudio(recording().string(), audio()), EngineError);
    EXPECT_EQ(capture.text(), "");
}

// The checked recording tells its length before a sample is read, and its samples take exactly
// that memory, however long it is: a recording of over an hour is not grown into a larger buffer.
TEST_F(AudioReaderPathTest, ALongRecordingIsCountedFirstAndReadIntoExactlyItsSamples) {
    // 3600 × 16000 = 57,600,000 samples, one hour at 16 kHz, plus one; the data is 115,200,002
    // bytes, which still fits the 32-bit size field.
    constexpr std::size_t samples = 3600 * 16000 + 1;
    fs::create_directories(audio() / kSession);
    {
        std::ofstream out(recording(), std::ios::binary);
        out << test::pcmWaveHeader(static_cast<uint32_t>(samples * 2));
    }
    // 44 header bytes plus 2 bytes per sample; the bytes not written read as zeros.
    fs::resize_file(recording(), 44 + samples * 2);  // silence, as a hole in the file
    const CheckedRecording checked = checkRecording(recording().string(), audio());
    EXPECT_EQ(checked.sampleCount(), samples);
    const std::vector<float> read = checked.samples();
    EXPECT_EQ(read.size(), samples);
    // A capacity equal to the size shows that the vector was allocated once at the counted length.
    EXPECT_EQ(read.capacity(), samples);
}
