#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "Norvel2Contract/FrameWriter.h"
#include "Norvel2Inference/InferenceArguments.h"
#include "Norvel2Inference/InferenceService.h"

namespace norvel2 {
namespace {

TEST(EngineKindTest, EveryWireEngineNamesItsOwnKind) {
    const std::vector<std::pair<contract::InferenceEngine, EngineKind>> cases = {
        {contract::InferenceEngine::whisperCpp, EngineKind::whisperCpp},
        {contract::InferenceEngine::sibilo, EngineKind::sibilo},
        {contract::InferenceEngine::parakeet, EngineKind::parakeet},
    };
    for (const auto& [wire, kind] : cases) EXPECT_EQ(engineKind(wire), kind) << rawValue(wire);
    // Only these names pass the contract; any other is refused before the service sees it.
    for (const char* name : {"whisperCpp", "sibilo", "parakeet"})
        EXPECT_TRUE(fromRawValue<contract::InferenceEngine>(name).has_value()) << name;
    for (const char* name : {"", "WhisperCpp", "coreml"})
        EXPECT_FALSE(fromRawValue<contract::InferenceEngine>(name).has_value()) << name;
}

TEST(InferenceArgumentsTest, CommandLineTable) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<pid_t> pid;
    };
    const std::vector<Case> cases = {
        {{"prog", "/a", "1234"}, 1234},
        {{"prog", "/a", "+5"}, 5},
        {{"prog", "/a", "2"}, 2},
        {{"prog", "/a", "2147483647"}, 2147483647},
        {{"prog", "/a", "1"}, std::nullopt},
        {{"prog", "/a", "-5"}, std::nullopt},
        {{"prog", "/a", "12abc"}, std::nullopt},
        {{"prog", "/a", ""}, std::nullopt},
        {{"prog", "/a", "+"}, std::nullopt},
        {{"prog", "/a", " 12"}, std::nullopt},
        {{"prog", "/a", "2147483648"}, std::nullopt},
        {{"prog", "/a", "99999999999999999999999"}, std::nullopt},
        {{"prog", "/a"}, std::nullopt},
        {{"prog"}, std::nullopt},
        {{"prog", "/a", "12", "extra"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parseInferenceArguments(c.arguments);
        ASSERT_EQ(parsed.has_value(), c.pid.has_value()) << c.arguments.back();
        if (parsed) {
            EXPECT_EQ(parsed->mainProcessID, *c.pid);
        }
    }
}

TEST(InferenceArgumentsTest, ProfileFolderIsTheParentOfAnAudioFolder) {
    EXPECT_EQ(profileFolder("/p/audio"), std::filesystem::path("/p"));
    EXPECT_EQ(profileFolder("/p/audio/"), std::filesystem::path("/p"));
    EXPECT_EQ(profileFolder("/p/Audio"), std::filesystem::path("/p/Audio"));
    EXPECT_EQ(profileFolder("/p/recordings"), std::filesystem::path("/p/recordings"));
}

TEST(TranscriptionPayloadTest, DurationsAndOptionalKeys) {
    const auto payload =
        transcriptionPayload("s", EngineResult{"hallo", std::nullopt, {}}, 16000, 1'000'000, 3'500'000);
    EXPECT_EQ(payload["durations"]["audioMs"], 1000.0);
    EXPECT_EQ(payload["durations"]["inferenceMs"], 2.5);
    EXPECT_FALSE(payload.contains("confidence"));
    EXPECT_FALSE(payload.contains("warnings"));

    const auto warned = transcriptionPayload("s", EngineResult{"x", 0.5f, {"VAD_UNAVAILABLE"}}, 0, 0, 0);
    EXPECT_EQ(warned["confidence"], 0.5);
    EXPECT_EQ(warned["warnings"], nlohmann::json::array({"VAD_UNAVAILABLE"}));
}

TEST(TranscriptionPayloadTest, OddConfidenceNeverBreaksTheFrame) {
    struct Case {
        float confidence;
        std::optional<double> expected;
    };
    const std::vector<Case> cases = {
        {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
        {std::numeric_limits<float>::infinity(), std::nullopt},
        {-std::numeric_limits<float>::infinity(), std::nullopt},
        {1.5f, 1.0},
        {-0.25f, 0.0},
        {1.0f, 1.0},
        {0.0f, 0.0},
    };
    for (const auto& c : cases) {
        auto payload = transcriptionPayload("s", EngineResult{"t", c.confidence, {}}, 16000, 0, 1);
        if (c.expected) {
            EXPECT_EQ(payload["confidence"], *c.expected) << c.confidence;
        } else {
            EXPECT_FALSE(payload.contains("confidence")) << c.confidence;
        }
        EXPECT_NO_THROW(FrameWriter::makeFrame("id", "TranscriptionResult", payload, "r")) << c.confidence;
    }
}

TEST(FrameWriterTest, MessageThatBreaksTheSchemaIsRefusedWithoutWriting) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int exits = 0;
    FrameWriter writer(fds[1], "id", "FRAME_WRITE_FAILED",
                       {.diagnostic = [](std::string_view) {}, .exit = [&](int) { ++exits; }});
    const std::string tooLong(262'145, 'a');
    EXPECT_FALSE(writer.emitIfValid(MessageType::textProcessingResult, {{"sessionId", "s"}, {"text", tooLong}}, "r"));
    EXPECT_TRUE(writer.emitIfValid(MessageType::textProcessingResult, {{"sessionId", "s"}, {"text", "ok"}}, "r"));
    ::close(fds[1]);
    std::string written;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
    EXPECT_NE(written.find("\"text\":\"ok\""), std::string::npos);
}

}  // namespace
}  // namespace norvel2
