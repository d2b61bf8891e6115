/*
 * Tests the byte-level model checks whisperModelProblem and parakeetModelProblem, which return an
 * empty string for an acceptable file and a problem description otherwise. Each test writes a
 * generated model, reads its bytes back, and alters a tensor name, a weight type or a layer count.
 * It then compares the returned text exactly. problem adapts a byte string to the span argument
 * the checks take.
 */
#include "Norvel2Engine/SpeechModelCheck.h"
#include "TemporaryFolder.h"
#include "TestModels/ParakeetTestModel.h"
#include "TestModels/WhisperTestModel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

using namespace norvel2;

namespace {

// Views the string's chars as unsigned bytes, without copying, for the check's span.
std::string problem(std::string (*check)(std::span<const unsigned char>), const std::string& bytes) {
    return check(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// The file with one tensor name changed to another of the same length.
std::string renamed(std::string bytes, const std::string& from, const std::string& to) {
    // Replaces only the first occurrence, and only with a name of equal length, so the file's size
    // and layout around the name are unchanged.
    const std::size_t at = bytes.find(from);
    // An absent name or unequal lengths fail the test; an absent name also leaves the bytes
    // unchanged.
    EXPECT_NE(at, std::string::npos) << from;
    EXPECT_EQ(from.size(), to.size());
    if (at != std::string::npos) bytes.replace(at, from.size(), to);
    return bytes;
}

// Layer tensors are named by layer number; only the numbers of the header's layers, written
// plainly, name a tensor, and each once.
TEST(SpeechModelCheckTest, LayerTensorNamesFollowTheHeadersLayerCount) {
    test::TemporaryFolder folder;
    WhisperModelOptions whisper;
    whisper.audioLayers = 2;
    whisper.textLayers = 2;
    whisper.writtenTextTokens = 256;
    writeWhisperModel(folder.path() / "whisper.bin", whisper);
    const std::string model = test::TemporaryFolder::read(folder.path() / "whisper.bin");
    ParakeetModelOptions parakeetOptions;
    parakeetOptions.layers = 2;
    writeParakeetModel(folder.path() / "parakeet.bin", parakeetOptions);
    const std::string parakeet = test::TemporaryFolder::read(folder.path() / "parakeet.bin");

    // The unmodified files pass, so each case below fails only because of its single rename.
    EXPECT_EQ(problem(whisperModelProblem, model), "");
    EXPECT_EQ(problem(parakeetModelProblem, parakeet), "");
    // Each case renames one tensor in one of these ways: a layer number past the header's count, a
    // duplicate of an existing name, a non-numeric or zero-padded number, a wrong separator, or a
    // truncated name. The Parakeet prediction-network name is reported with its full
    // decoder.prediction prefix.
    const struct {
        std::string (*check)(std::span<const unsigned char>);
        const std::string& bytes;
        std::string from, to, expected;
    } cases[] = {
        {whisperModelProblem, model, "encoder.blocks.1.attn_ln.weight", "encoder.blocks.2.attn_ln.weight",
         "unknown tensor encoder.blocks.2.attn_ln.weight"},
        {whisperModelProblem, model, "decoder.blocks.1.mlp.0.bias", "decoder.blocks.0.mlp.0.bias",
         "repeated tensor decoder.blocks.0.mlp.0.bias"},
        {whisperModelProblem, model, "encoder.blocks.1.mlp_ln.bias", "encoder.blocks.x.mlp_ln.bias",
         "unknown tensor encoder.blocks.x.mlp_ln.bias"},
        {whisperModelProblem, model, "encoder.blocks.1.attn.out.bias", "encoder.blocks.1_attn.out.bias",
         "unknown tensor encoder.blocks.1_attn.out.bias"},
        {whisperModelProblem, model, "encoder.blocks.1.attn_ln.weight", "encoder.blocks.00.mlp_ln.weight",
         "unknown tensor encoder.blocks.00.mlp_ln.weight"},
        {whisperModelProblem, model, "encoder.ln_post.bias", "encoder.blocks.0.bia",
         "unknown tensor encoder.blocks.0.bia"},
        {parakeetModelProblem, parakeet, "encoder.layers.1.norm_out.bias", "encoder.layers.9.norm_out.bias",
         "unknown tensor encoder.layers.9.norm_out.bias"},
        {parakeetModelProblem, parakeet, "dec_rnn.lstm.bias_h_l0", "dec_rnn.lstm.bias_h_l1",
         "unknown tensor decoder.prediction.dec_rnn.lstm.bias_h_l1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        // Each case renames a fresh copy of the bytes, so the cases do not affect one another.
        EXPECT_EQ(problem(c.check, renamed(c.bytes, c.from, c.to)), c.expected);
    }
}

// A block weight type needs every matrix row to hold whole blocks; the refusal names the first
// tensor, in name order, that cannot.
TEST(SpeechModelCheckTest, WeightTypeRefusalNamesTheFirstTensorInNameOrder) {
    test::TemporaryFolder folder;
    WhisperModelOptions whisper;
    whisper.writtenTextTokens = 256;
    writeWhisperModel(folder.path() / "whisper.bin", whisper);
    std::string model = test::TemporaryFolder::read(folder.path() / "whisper.bin");
    const std::int32_t q4 = 2;  // 32-element blocks; the test model is 8 wide
    // Writes the block type's value into the model bytes at a fixed offset, changing the weight
    // type the check reads.
    std::memcpy(model.data() + 4 + 10 * 4, &q4, sizeof q4);
    // The expected name is the first tensor in name order that cannot hold whole blocks, so
    // decoder names come before encoder names.
    EXPECT_EQ(problem(whisperModelProblem, model),
              "tensor decoder.blocks.0.attn.key.weight cannot have its weight type");
}

}  // namespace

// The deepest Parakeet models the library can build its graphs for pass; one layer more is refused
// before it could abort the process.
TEST(SpeechModelCheckTest, AParakeetModelDeeperThanTheLibraryBuildsIsRefused) {
    test::TemporaryFolder folder;
    struct Row {
        const char* name;
        ParakeetModelOptions options;
        const char* problem;
    };
    // Limits are checked for each network separately: 64 conformer layers and 2 prediction layers
    // pass, and one more of either is refused with "bad layer count".
    const std::vector<Row> rows = {
        {"64 conformer layers", {.layers = 64, .hollow = true}, ""},
        {"65 conformer layers", {.layers = 65, .hollow = true}, "bad layer count"},
        {"2 prediction layers", {.predictionLayers = 2, .hollow = true}, ""},
        {"3 prediction layers", {.predictionLayers = 3, .hollow = true}, "bad layer count"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row overwrites the same path, so every check reads only that row's model.
        writeParakeetModel(folder.path() / "parakeet.bin", row.options);
        const std::string image = test::TemporaryFolder::read(folder.path() / "parakeet.bin");
        EXPECT_EQ(parakeetModelProblem(std::span(reinterpret_cast<const unsigned char*>(image.data()), image.size())),
                  row.problem);
    }
}
