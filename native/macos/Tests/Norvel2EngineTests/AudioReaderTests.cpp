#include "Norvel2Engine/Audio/AudioReader.h"
#include "Norvel2Engine/EngineError.h"
#include "StandardErrorCapture.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace norvel2;
namespace fs = std::filesystem;

namespace {

std::string le32(uint32_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff), static_cast<char>(v >> 16 & 0xff),
            static_cast<char>(v >> 24 & 0xff)};
}
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

std::string chunk(const std::string& id, const std::string& body, bool pad = true) {
    std::string out = id + le32(static_cast<uint32_t>(body.size())) + body;
    if (pad && body.size() % 2) out.push_back('\0');
    return out;
}

std::string format(uint16_t tag = 1, uint16_t channels = 1, uint32_t rate = 16000, uint32_t byteRate = 32000,
                   uint16_t align = 2, uint16_t bits = 16, std::string extra = {}) {
    return chunk("fmt ", le16(tag) + le16(channels) + le32(rate) + le32(byteRate) + le16(align) + le16(bits) + extra);
}

std::string riff(const std::string& chunks) {
    return "RIFF" + le32(static_cast<uint32_t>(chunks.size() + 4)) + "WAVE" + chunks;
}

std::optional<std::vector<float>> decode(const std::string& bytes) {
    try {
        return decodeRecording(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    } catch (const EngineError& error) {
        EXPECT_EQ(error.code(), EngineError::invalidAudio);
        return std::nullopt;
    }
}

const std::string kSession = "0F8FAD5B-D9CB-469F-A165-70867728950E";

}  // namespace

TEST(AudioReaderTest, LayoutTable) {
    const std::string oneSample = chunk("data", std::string("\x01\x00", 2));
    const std::string withRiffPlusOne = [&] {
        std::string bytes = riff(format() + oneSample);
        bytes.replace(4, 4, le32(static_cast<uint32_t>(bytes.size() - 7)));
        return bytes;
    }();
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<size_t> samples;  // none: refused
    };
    const std::vector<Case> cases = {
        {"46-byte file, one sample", riff(format() + oneSample), 1},
        {"44-byte header with empty data", riff(format() + chunk("data", "")), std::nullopt},
        {"data before fmt", riff(oneSample + format()), 1},
        {"two data chunks", riff(format() + oneSample + oneSample), std::nullopt},
        {"two valid fmt chunks", riff(format() + format() + oneSample), 1},
        {"second fmt at 48000 Hz", riff(format() + format(1, 1, 48000, 96000) + oneSample), std::nullopt},
        {"fmt with 2 extra bytes", riff(format(1, 1, 16000, 32000, 2, 16, std::string(2, '\0')) + oneSample), 1},
        {"fmt shorter than 16", riff(chunk("fmt ", std::string(14, '\0')) + oneSample), std::nullopt},
        {"odd unknown chunk with pad", riff(format() + chunk("LIST", "abc") + oneSample), 1},
        {"odd unknown last chunk without pad", riff(format() + oneSample + chunk("LIST", "abc", false)), std::nullopt},
        {"odd data length", riff(format() + chunk("data", "abc")), std::nullopt},
        {"chunk longer than the file", riff(format() + "data" + le32(100) + "xx"), std::nullopt},
        {"one stray byte", riff(format() + oneSample + "x"), std::nullopt},
        {"seven stray bytes", riff(format() + oneSample + "1234567"), std::nullopt},
        {"RIFF size off by one", withRiffPlusOne, std::nullopt},
        {"no fmt", riff(chunk("LIST", std::string(16, 'x')) + oneSample), std::nullopt},
        {"no data", riff(format() + chunk("LIST", std::string(8, 'x'))), std::nullopt},
        {"extensible format", riff(format(0xFFFE) + oneSample), std::nullopt},
        {"stereo", riff(format(1, 2, 16000, 64000, 4, 16) + oneSample), std::nullopt},
        {"8-bit", riff(format(1, 1, 16000, 16000, 1, 8) + oneSample), std::nullopt},
        {"24-bit", riff(format(1, 1, 16000, 48000, 3, 24) + oneSample), std::nullopt},
        {"44.1 kHz", riff(format(1, 1, 44100, 88200) + oneSample), std::nullopt},
        {"byte rate 32001", riff(format(1, 1, 16000, 32001) + oneSample), std::nullopt},
        {"not RIFF", "RIFX" + riff(format() + oneSample).substr(4), std::nullopt},
        {"not WAVE", riff(format() + oneSample).replace(8, 4, "AVI "), std::nullopt},
        {"43 bytes", riff(format() + oneSample).substr(0, 43), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = decode(c.bytes);
        ASSERT_EQ(result.has_value(), c.samples.has_value());
        if (result) {
            EXPECT_EQ(result->size(), *c.samples);
        }
    }
}

TEST(AudioReaderTest, SampleValuesAndOrder) {
    const std::string body = std::string("\x00\x80", 2) + std::string("\xFF\x7F", 2) + std::string("\x00\x00", 2) +
                             std::string("\xFF\xFF", 2);
    const auto samples = decode(riff(format() + chunk("data", body)));
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->size(), 4u);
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
    void put(const fs::path& file) const {
        test::TemporaryFolder::write(file, riff(format() + chunk("data", std::string(4, '\0'))));
    }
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
    put(audio() / "extra" / kSession / "audio.wav");
    EXPECT_FALSE(accepted(audio() / "extra" / kSession / "audio.wav", audio()));
    put(audio() / "audio.wav");
    EXPECT_FALSE(accepted(audio() / "audio.wav", audio()));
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
    fs::current_path(folder_.path());
    const bool relative = accepted(fs::path("audio") / kSession / "audio.wav", audio());
    fs::current_path(saved);
    EXPECT_TRUE(relative);
}

TEST_F(AudioReaderPathTest, MissingFileIsAReadErrorNotInvalidAudio) {
    test::StandardErrorCapture capture;
    fs::create_directories(audio() / kSession);
    EXPECT_THROW(readAudio(recording().string(), audio()), fs::filesystem_error);
    // Invalid content is invalidAudio and writes nothing.
    test::TemporaryFolder::write(recording(), "RIFF");
    EXPECT_THROW(readAudio(recording().string(), audio()), EngineError);
    EXPECT_EQ(capture.text(), "");
}
