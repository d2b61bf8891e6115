/*
 * Checks three things. The test model generator version must equal the digest that
 * SourceDigest.cmake computes over the generator sources. Editing a source or adding one must
 * change that digest. Changing any single Whisper option must change whisperModelKey.
 * sourceDigestOf runs cmake in script mode to write a header in the scratch folder, then extracts
 * the quoted value after DIGEST.
 */
#include "ModelTestSupport.h"

#include "Norvel2Platform/Process/ChildProcess.h"
#include "TestModels/TestModelKey.h"

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace norvel2 {
namespace {

using testing::ScratchFolder;

// The digest SourceDigest.cmake writes for the sources in `folder`.
std::string sourceDigestOf(const std::filesystem::path& folder, const ScratchFolder& scratch) {
    const auto header = scratch.file("digest.h");
    // cmake gets 60 seconds.
    const ChildProcessOutcome outcome =
        runChildProcess({.executable = NORVEL2_CMAKE,
                         .arguments = {"-DFOLDER=" + folder.string(), "-DOUTPUT=" + header.string(), "-P",
                                       NORVEL2_SOURCE_DIR "/tools/SourceDigest.cmake"}},
                        std::chrono::seconds(60));
    // EXPECT rather than ASSERT, so the header is still read and compared after a failure.
    EXPECT_TRUE(outcome.succeeded()) << outcome.standardError;
    const std::string text = testing::readBytes(header);
    const auto open = text.find("DIGEST \"");
    // Without the DIGEST marker, the whole text is returned so a failed comparison shows what was
    // written.
    if (open == std::string::npos) return text;
    // 8 is the length of DIGEST followed by a space and a quote. For text containing DIGEST
    // "ab12", this returns ab12.
    return text.substr(open + 8, text.find('"', open + 8) - open - 8);
}

TEST(TestModelKeyTest, GeneratorVersionIsTheDigestOfTheSourcesAsBuilt) {
    ScratchFolder scratch;
    EXPECT_EQ(testModelGeneratorVersion(), sourceDigestOf(NORVEL2_SOURCE_DIR "/tools/TestModels", scratch));
    // The version is 16 characters long.
    EXPECT_EQ(testModelGeneratorVersion().size(), 16u);
}

TEST(TestModelKeyTest, AnyChangeToAGeneratorSourceChangesTheDigest) {
    ScratchFolder scratch;
    const auto copy = scratch.file("TestModels");
    std::filesystem::create_directories(copy);
    // Three states are digested: two small sources, the same with one edited, and then with a
    // third file added.
    testing::writeBytes(copy / "Writer.cpp", "int weights() { return 1; }\n");
    testing::writeBytes(copy / "Writer.h", "int weights();\n");
    const std::string before = sourceDigestOf(copy, scratch);
    testing::writeBytes(copy / "Writer.cpp", "int weights() { return 2; }\n");
    const std::string edited = sourceDigestOf(copy, scratch);
    testing::writeBytes(copy / "Extra.h", "\n");
    const std::string added = sourceDigestOf(copy, scratch);
    // A set of three means all three digests differ.
    EXPECT_EQ(std::set<std::string>({before, edited, added}).size(), 3u) << before << " " << edited << " " << added;
}

TEST(TestModelKeyTest, EveryOptionChangesTheKey) {
    const std::vector<std::pair<const char*, std::function<void(WhisperModelOptions&)>>> changes = {
        {"vocabularySize", [](auto& o) { o.vocabularySize = 51864; }},
        {"writtenTextTokens", [](auto& o) { o.writtenTextTokens = 300; }},
        {"audioContext", [](auto& o) { o.audioContext = 1000; }},
        {"state", [](auto& o) { o.state = 16; }},
        {"audioHeads", [](auto& o) { o.audioHeads = 4; }},
        {"audioLayers", [](auto& o) { o.audioLayers = 2; }},
        {"textContext", [](auto& o) { o.textContext = 224; }},
        {"textHeads", [](auto& o) { o.textHeads = 4; }},
        {"textLayers", [](auto& o) { o.textLayers = 2; }},
        {"melCount", [](auto& o) { o.melCount = 128; }},
        {"halfPrecision", [](auto& o) { o.halfPrecision = false; }},
        {"fourBit", [](auto& o) { o.fourBit = true; }},
        {"hollow", [](auto& o) { o.hollow = true; }},
        {"seed", [](auto& o) { o.seed = 2; }},
        {"behaviour", [](auto& o) { o.behaviour = WhisperBehaviour::silent; }},
    };
    const std::string base = whisperModelKey(WhisperModelOptions{});
    // Identical default options must give an identical key, so the key is repeatable.
    EXPECT_EQ(whisperModelKey(WhisperModelOptions{}), base);
    std::set<std::string> keys{base};
    for (const auto& [option, change] : changes) {
        WhisperModelOptions options;
        change(options);
        // insert fails when the key was already seen, so each change must differ from the base and
        // from every earlier change.
        EXPECT_TRUE(keys.insert(whisperModelKey(options)).second) << option;
    }
}

}  // namespace
}  // namespace norvel2
