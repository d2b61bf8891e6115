// norvel2-fuzz-seeds <corpus folder>: writes the seed corpora of the fuzz targets over outside
// files, from the project's own generators: recordings in the layout the main process writes,
// test models from tools/TestModels, policy files from PromptPolicy::encode, token files from
// the Parakeet test vocabulary; each with a few near-valid variants (one rule broken).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Norvel2Engine/ModelImage.h"
#include "Norvel2Engine/Registry/PromptPolicy.h"
#include "Norvel2Engine/SpeechModelCheck.h"
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"
#include "RunLength.h"
#include "TestModels/ParakeetTestModel.h"
#include "TestModels/RiffBytes.h"
#include "TestModels/SileroVadTestModel.h"
#include "TestModels/WhisperTestModel.h"

namespace {

namespace fs = std::filesystem;
using namespace norvel2;

std::string format(uint16_t channels = 1, uint32_t rate = 16000, std::string extra = {}) {
    return riffChunk("fmt ", le16(1) + le16(channels) + le32(rate) + le32(rate * 2 * channels) + le16(2 * channels) +
                                 le16(16) + extra);
}

std::string samples(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += le16(static_cast<uint16_t>(i * 2654435761u >> 16));
    return out;
}

void put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A generated model and two near-valid variants: one byte short, and one header field off.
void models(const fs::path& folder, const std::string& name, const std::function<void(const fs::path&)>& write,
            std::size_t fieldOffset) {
    const fs::path file = folder / (name + ".bin");
    fs::create_directories(folder);
    write(file);
    const std::string bytes = contents(file);
    put(folder / (name + "-short.bin"), bytes.substr(0, bytes.size() - 1));
    std::string field = bytes;
    field[fieldOffset] = static_cast<char>(field[fieldOffset] + 1);
    put(folder / (name + "-field.bin"), field);
}

// The same for a target that takes images with runs written short (RunLength.h): the weights,
// which the check skips as numbers, are zeroed so they shrink to a few runs; the variants are
// made from that image.
void shortModels(const fs::path& folder, const std::string& name, const std::function<void(const fs::path&)>& write,
                 std::size_t fieldOffset, std::string (*check)(std::span<const unsigned char>, SkippedRanges*)) {
    const fs::path file = folder / (name + ".model");
    fs::create_directories(folder);
    write(file);
    std::string bytes = contents(file);
    fs::remove(file);
    auto image = [](const std::string& b) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(b.data()), b.size());
    };
    SkippedRanges skipped;
    if (!check(image(bytes), &skipped).empty()) throw std::runtime_error("the check refuses the seed model " + name);
    for (const auto& [offset, length] : skipped) bytes.replace(offset, length, length, '\0');
    if (!check(image(bytes), nullptr).empty()) throw std::runtime_error("the check refuses the zeroed model " + name);
    put(folder / (name + ".bin"), fuzz::runLengthInput(image(bytes)));
    put(folder / (name + "-short.bin"), fuzz::runLengthInput(image(bytes.substr(0, bytes.size() - 1))));
    std::string field = bytes;
    field[fieldOffset] = static_cast<char>(field[fieldOffset] + 1);
    put(folder / (name + "-field.bin"), fuzz::runLengthInput(image(field)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: norvel2-fuzz-seeds <corpus folder>\n";
        return 64;
    }
    const fs::path corpus = argv[1];

    const fs::path recording = corpus / "recording";
    put(recording / "one-sample", riffFile(format() + riffChunk("data", samples(1))));
    put(recording / "tenth-second", riffFile(format() + riffChunk("data", samples(1600))));
    put(recording / "data-first", riffFile(riffChunk("data", samples(8)) + format()));
    put(recording / "odd-chunk-padded", riffFile(format() + riffChunk("LIST", "abc") + riffChunk("data", samples(4))));
    put(recording / "format-extension", riffFile(format(1, 16000, le16(0)) + riffChunk("data", samples(4))));
    put(recording / "two-formats", riffFile(format() + riffChunk("data", samples(4)) + format()));
    put(recording / "riff-size-off", riffFile(format() + riffChunk("data", samples(4)), 1));
    put(recording / "odd-chunk-unpadded",
        riffFile(format() + riffChunk("data", samples(4)) + riffChunk("LIST", "abc", false)));
    put(recording / "two-data", riffFile(format() + riffChunk("data", samples(2)) + riffChunk("data", samples(2))));
    put(recording / "stereo", riffFile(format(2) + riffChunk("data", samples(4))));
    put(recording / "stray-bytes", riffFile(format() + riffChunk("data", samples(4)) + "xyz"));
    put(recording / "empty-data", riffFile(format() + riffChunk("data", "")));

    // Small models: the whole file is what the check walks and the fuzzer mutates.
    WhisperModelOptions whisper;
    whisper.state = 2;
    whisper.audioHeads = 1;
    whisper.textHeads = 1;
    whisper.audioContext = 4;
    whisper.textContext = 8;
    whisper.melCount = 4;
    whisper.halfPrecision = false;
    whisper.writtenTextTokens = 260;  // the loader names the rest
    const auto whisperCheck =
        static_cast<std::string (*)(std::span<const unsigned char>, SkippedRanges*)>(&whisperModelProblem);
    shortModels(
        corpus / "whisper-model", "f32", [&](const fs::path& f) { writeWhisperModel(f, whisper); }, 4, whisperCheck);
    whisper.halfPrecision = true;
    whisper.behaviour = WhisperBehaviour::silent;
    shortModels(
        corpus / "whisper-model", "f16-silent", [&](const fs::path& f) { writeWhisperModel(f, whisper); }, 44,
        whisperCheck);

    ParakeetModelOptions parakeet;
    parakeet.audioContext = 16;
    parakeet.melCount = 8;
    parakeet.fftSize = 16;
    parakeet.state = 4;
    parakeet.predictionWidth = 4;
    models(
        corpus / "parakeet-model", "f32", [&](const fs::path& f) { writeParakeetModel(f, parakeet); }, 8);
    parakeet.halfPrecision = true;
    parakeet.behaviour = ParakeetBehaviour::silent;
    models(
        corpus / "parakeet-model", "f16-silent", [&](const fs::path& f) { writeParakeetModel(f, parakeet); }, 24);

    const auto sileroCheck =
        static_cast<std::string (*)(std::span<const unsigned char>, SkippedRanges*)>(&sileroModelProblem);
    shortModels(
        corpus / "silero-model", "random", [](const fs::path& f) { writeSileroVadModel(f); }, 8, sileroCheck);
    SileroVadModelOptions speech;
    speech.decision = SpeechDecision::alwaysSpeech;
    shortModels(
        corpus / "silero-model", "speech", [&](const fs::path& f) { writeSileroVadModel(f, speech); }, 40, sileroCheck);

    const fs::path policy = corpus / "prompt-policy";
    put(policy / "empty", PromptPolicy::encode({}));
    put(policy / "one", PromptPolicy::encode({"/models/sibilo/openai_whisper-large-v3"}));
    put(policy / "escapes", PromptPolicy::encode({"/a\"b\\c", "/tab\there", "/\xC3\xBC"}));
    put(policy / "object", R"({"\/a": true})");
    put(policy / "number-inside", R"(["\/a", 1])");
    put(policy / "trailing", R"(["\/a"] x)");

    nlohmann::json tokens = nlohmann::json::object();
    const auto vocabulary = parakeetTestVocabulary(32);
    for (std::size_t i = 0; i < vocabulary.size(); ++i) tokens[std::to_string(i)] = vocabulary[i];
    const fs::path tokenFiles = corpus / "parakeet-vocabulary";
    put(tokenFiles / "test-vocabulary", tokens.dump());
    put(tokenFiles / "signed-ids", R"({"+1": "a", "-0": "b"})");
    put(tokenFiles / "empty", "{}");
    put(tokenFiles / "bad-id", R"({"x1": "a"})");
    put(tokenFiles / "number-value", R"({"1": 2})");

    const fs::path ctc = corpus / "ctc-vocabulary";
    put(ctc / "test-vocabulary", nlohmann::json(vocabulary).dump());
    put(ctc / "pieces", nlohmann::json({"\xE2\x96\x81", "\xE2\x96\x81hel", "lo", "\xE2\x96\x81w", "orld", ""}).dump());
    put(ctc / "empty", "[]");
    put(ctc / "object", R"({"a": 1})");
    return 0;
}
