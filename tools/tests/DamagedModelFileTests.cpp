/*
 * Checks that damaged Whisper, Parakeet and Silero model files are refused. Each Format entry
 * names its writer, its load path, its first tensor and some header offsets. The parameterised
 * suite writes a good file, then damages a copy of its bytes: a wrong magic, cuts, an extra byte,
 * a doubled or missing tensor record, a changed shape or type, and bad header fields. For each
 * damaged copy it expects the format's loads function to return false. firstTensorRecord derives a
 * tensor record's bounds from its name, so the cuts and edits land on record boundaries. A last
 * test removes the space token from a Whisper vocabulary.
 */
#include "ModelTestSupport.h"

#include "Norvel2Engine/SpeechLibraryLog.h"
#include "Norvel2Engine/SpeechModelCheck.h"
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"
#include "TestModels/ParakeetTestModel.h"
#include "TestModels/SileroVadTestModel.h"
#include "TestModels/WhisperTestModel.h"

#include <parakeet.h>
#include <whisper.h>

#include <cstring>
#include <functional>
#include <span>

namespace norvel2 {
namespace {

using testing::ScratchFolder;
using Image = std::string;

std::span<const unsigned char> bytesOf(const Image& image) {
    return {reinterpret_cast<const unsigned char*>(image.data()), image.size()};
}

// The way the engines load: check the image, then hand the same bytes to the library.
bool loadsWhisper(Image image) {
    // The check runs first, so the library only ever sees an image the check accepted.
    if (!whisperModelProblem(bytesOf(image)).empty()) return false;
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    whisper_context* context = whisper_init_from_buffer_with_params(image.data(), image.size(), params);
    whisper_free(context);
    return context != nullptr;
}

bool loadsParakeet(Image image) {
    if (!parakeetModelProblem(bytesOf(image)).empty()) return false;
    parakeet_context_params params = parakeet_context_default_params();
    params.use_gpu = false;
    parakeet_context* context = parakeet_init_from_buffer_with_params(image.data(), image.size(), params);
    parakeet_free(context);
    return context != nullptr;
}

bool loadsSilero(Image image) {
    if (!sileroModelProblem(bytesOf(image)).empty()) return false;
    // For Silero images only the check runs here.
    return true;  // the detector's own tests load checked images
}

struct Format {
    const char* name;
    std::function<void(const std::filesystem::path&)> write;
    std::function<bool(Image)> loads;
    const char* firstTensor;
    // Used as a cut point. It is 0 for Silero, so that cut repeats the cut at 0.
    size_t headerEnd;
    size_t fileTypeOffset;  // 0: no weight type field
    size_t headsOffset;     // 0: no head count field
};

// In the Whisper header, the int32 at offset 16 is the audio head count and the one at 44 is the
// file type, after the magic and ten dimensions. The header therefore ends at 48.
const Format formats[] = {
    {"Whisper", [](const auto& path) { writeWhisperModel(path); }, loadsWhisper, "encoder.positional_embedding", 48, 44,
     16},
    {"Parakeet", [](const auto& path) { writeParakeetModel(path); }, loadsParakeet, "encoder.pre_encode.out.weight", 64,
     28, 16},
    {"Silero", [](const auto& path) { writeSileroVadModel(path); }, loadsSilero, "_model.stft.forward_basis_buffer", 0,
     0, 0},
};

// Writes 4 bytes in host order, the same order int32At reads them back in.
void putInt32(Image& image, size_t offset, int32_t value) { std::memcpy(image.data() + offset, &value, 4); }

int32_t int32At(const Image& image, size_t offset) {
    int32_t value = 0;
    std::memcpy(&value, image.data() + offset, 4);
    return value;
}

// Offset of the first tensor record and its length.
std::pair<size_t, size_t> firstTensorRecord(const Image& image, const std::string& name) {
    // The name is searched as raw bytes, so its first occurrence anywhere in the image is taken as
    // the record's name.
    const size_t namePosition = image.find(name);
    size_t start = namePosition;
    for (int32_t dims = 1; dims <= 4; ++dims) {
        // A record is a dimension count, name length and type, then one int32 per dimension, then
        // the name and data. With 2 dimensions, for example, the record starts 20 bytes before the
        // name.
        const size_t candidate = namePosition - 12 - 4 * static_cast<size_t>(dims);
        if (int32At(image, candidate) == dims && int32At(image, candidate + 4) == static_cast<int32_t>(name.size())) {
            start = candidate;
            const int32_t type = int32At(image, candidate + 8);
            size_t elements = 1;
            for (int32_t i = 0; i < dims; ++i) {
                elements *= static_cast<size_t>(int32At(image, candidate + 12 + 4 * static_cast<size_t>(i)));
            }
            // Type 1 counts 2 bytes per element and every other type 4, so the length is right
            // only for 16- and 32-bit tensors.
            const size_t data = elements * (type == 1 ? 2 : 4);
            return {start, namePosition + name.size() + data - start};
        }
    }
    ADD_FAILURE() << "no record for " << name;
    // Start 0 makes the ASSERT_GT in the truncation test stop that test.
    return {0, 0};
}

class DamagedModelFileModelTest : public ::testing::TestWithParam<Format> {
protected:
    static void SetUpTestSuite() { silenceSpeechLibraryLogs(); }

    Image goodImage() {
        const auto path = folder.file("model.bin");
        // Each test writes a fresh file with the format's default options into its own scratch
        // folder.
        GetParam().write(path);
        return testing::readBytes(path);
    }

    ScratchFolder folder;
};

TEST_P(DamagedModelFileModelTest, SoundFileLoads) { EXPECT_TRUE(GetParam().loads(goodImage())); }

TEST_P(DamagedModelFileModelTest, WrongMagicIsRefusedEvenByTheLibraryAlone) {
    Image image = goodImage();
    image[0] = 'X';
    EXPECT_FALSE(GetParam().loads(image));

    const auto path = folder.file("wrong-magic.bin");
    testing::writeBytes(path, image);
    // The library loaders are called on the file directly, without the check, to show that the
    // library refuses a wrong magic on its own.
    if (std::string(GetParam().name) == "Whisper") {
        EXPECT_EQ(whisper_init_from_file_with_params(path.c_str(), whisper_context_default_params()), nullptr);
    } else if (std::string(GetParam().name) == "Parakeet") {
        EXPECT_EQ(parakeet_init_from_file_with_params(path.c_str(), parakeet_context_default_params()), nullptr);
    } else {
        EXPECT_EQ(whisper_vad_init_from_file_with_params(path.c_str(), whisper_vad_default_context_params()), nullptr);
    }
}

// The library alone would accept many of these (a file cut before its tensors loads as an
// "empty model") or abort the process; the check refuses every one.
TEST_P(DamagedModelFileModelTest, TruncatedFileIsRefusedAtEveryStage) {
    const Image image = goodImage();
    const auto [tensorStart, tensorLength] = firstTensorRecord(image, GetParam().firstTensor);
    ASSERT_GT(tensorStart, 0u);
    // Cuts land inside and just past the magic, at and just past the header's end, around and
    // inside the first tensor record, at its end, at half the file and one byte short of the
    // whole.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{4}, size_t{5}, size_t{30}, GetParam().headerEnd,
                       GetParam().headerEnd + 6, tensorStart - 3, tensorStart, tensorStart + 10, tensorStart + 30,
                       tensorStart + tensorLength, image.size() / 2, image.size() - 1}) {
        EXPECT_FALSE(GetParam().loads(image.substr(0, cut))) << "cut at " << cut << " of " << image.size();
    }
}

TEST_P(DamagedModelFileModelTest, InconsistentFileIsRefused) {
    const Image good = goodImage();
    const auto [tensorStart, tensorLength] = firstTensorRecord(good, GetParam().firstTensor);
    std::vector<std::pair<std::string, Image>> damaged;
    damaged.emplace_back("extra byte", good + '\0');
    // The copied record is appended after the last tensor, so the tensor appears twice.
    damaged.emplace_back("tensor twice", good + good.substr(tensorStart, tensorLength));
    damaged.emplace_back("tensor missing", good.substr(0, tensorStart) + good.substr(tensorStart + tensorLength));
    Image wrongShape = good;
    // The int32 12 bytes into a record is its first dimension, and the one at 8 is its type.
    putInt32(wrongShape, tensorStart + 12, int32At(good, tensorStart + 12) + 1);
    damaged.emplace_back("wrong shape", wrongShape);
    Image unknownType = good;
    putInt32(unknownType, tensorStart + 8, 1000);
    damaged.emplace_back("unknown tensor type", unknownType);
    if (GetParam().fileTypeOffset != 0) {
        // ggml aborts on a weight type it has no mapping for.
        Image badWeightType = good;
        putInt32(badWeightType, GetParam().fileTypeOffset, 99);
        damaged.emplace_back("unknown weight type", badWeightType);
    }
    if (GetParam().headsOffset != 0) {
        Image badHeads = good;
        // With the default Whisper width of 8, 3 audio heads do not divide the width.
        putInt32(badHeads, GetParam().headsOffset, 3);
        damaged.emplace_back("heads do not divide the width", badHeads);
    }
    for (const auto& [what, image] : damaged) {
        EXPECT_FALSE(GetParam().loads(image)) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, DamagedModelFileModelTest, ::testing::ValuesIn(formats),
                         [](const auto& info) { return std::string(info.param.name); });

// whisper_full looks the " " token up unguarded, so a vocabulary without it must not load.
TEST(WhisperVocabularyModelTest, VocabularyWithoutSpaceTokenIsRefused) {
    ScratchFolder folder;
    writeWhisperModel(folder.file("model.bin"));
    Image image = testing::readBytes(folder.file("model.bin"));
    // The 48-byte header, the mel count and bin count (8 bytes), 80 × 201 filter floats and the
    // token count come before the first token.
    const size_t firstToken = 48 + 8 + 80 * 201 * 4 + 4;  // header, filters, token count
    // Each single-byte token takes a 4-byte length plus its byte, 5 bytes in all. Token 32, the
    // space, therefore has its byte at 32 × 5 + 4.
    const size_t spaceByte = firstToken + 32 * 5 + 4;     // single-byte tokens in byte order
    ASSERT_EQ(image[spaceByte], ' ');
    image[spaceByte] = 'x';
    // Only the check is exercised; the library never sees this image.
    EXPECT_NE(whisperModelProblem(bytesOf(image)), "");
}

}  // namespace
}  // namespace norvel2
