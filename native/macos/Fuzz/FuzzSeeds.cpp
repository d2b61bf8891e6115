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

#include "Norvel2Engine/ModelStructureReader.h"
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

// Builds a 16-bit PCM "fmt " chunk with format tag 1. The byte rate is rate*2*channels and the
// block align is 2*channels, so the defaults give 32000 bytes per second and 2-byte blocks. Any
// extra bytes are appended to the chunk body, as the format-extension seed does with a 16-bit
// zero.
std::string format(uint16_t channels = 1, uint32_t rate = 16000, std::string extra = {}) {
    return riffChunk("fmt ", le16(1) + le16(channels) + le32(rate) + le32(rate * 2 * channels) + le16(2 * channels) +
                                 le16(16) + extra);
}

// Each sample keeps bits 16 to 31 of i*2654435761, so the values vary instead of forming silence
// or a ramp. Sample 0 is 0, and sample 1 is 2654435761>>16 = 40503.
std::string samples(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += le16(static_cast<uint16_t>(i * 2654435761u >> 16));
    return out;
}

// Creates any missing parent folders, then truncates and rewrites the file, so running the tool
// again over the same corpus replaces the earlier seeds.
void put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A generated model and two near-valid variants: one byte short, and one header field off.
void models(const fs::path& folder, const std::string& name, const std::function<void(const fs::path&)>& write,
            std::size_t fieldOffset) {
    const fs::path file = folder / (name + ".bin");
    fs::create_directories(folder);
    // The generator's file stays as the valid seed, and its bytes are read back to cut the two
    // variants. The field variant adds 1 to a single byte, wrapping 0xFF to 0x00.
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
    // The .model file is removed once read, so only the three run-length inputs stay in the
    // folder.
    fs::remove(file);
    auto image = [](const std::string& b) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(b.data()), b.size());
    };
    SkippedRanges skipped;
    // The first run must accept the untouched model and also reports which ranges it skips as
    // numbers. The second run must still accept the image after zeroing, otherwise the seed would
    // be one the target refuses. Either throw is uncaught and ends the program.
    if (!check(image(bytes), &skipped).empty()) throw std::runtime_error("the check refuses the seed model " + name);
    // replace with equal count and length overwrites in place without changing the size, so the
    // offsets of later ranges stay valid.
    for (const auto& [offset, length] : skipped) bytes.replace(offset, length, length, '\0');
    if (!check(image(bytes), nullptr).empty()) throw std::runtime_error("the check refuses the zeroed model " + name);
    put(folder / (name + ".bin"), fuzz::runLengthInput(image(bytes)));
    // Both variants are cut from the zeroed image, so they also shrink to a few runs.
    put(folder / (name + "-short.bin"), fuzz::runLengthInput(image(bytes.substr(0, bytes.size() - 1))));
    std::string field = bytes;
    field[fieldOffset] = static_cast<char>(field[fieldOffset] + 1);
    put(folder / (name + "-field.bin"), fuzz::runLengthInput(image(field)));
}

}  // namespace

// A layout for the key-names target: a mode byte (2: layout data present), then per key code
// a head byte (length in units; the top bit marks a failed translation) and the units, low
// byte first.
std::string keyLayout(const std::vector<std::u16string>& keys, std::uint8_t mode = 2) {
    // The key-names target reads a head's length as head modulo 7, so names of up to 6 units
    // round-trip and "abcdef" is the longest. An empty name writes head 0: a successful
    // translation with no units. A unit such as U+00E4 is written as E4 00.
    std::string out(1, static_cast<char>(mode));
    for (const auto& key : keys) {
        out += static_cast<char>(key.size());
        for (const char16_t unit : key) {
            out += static_cast<char>(unit & 0xFF);
            out += static_cast<char>(unit >> 8);
        }
    }
    return out;
}

// Seeds of the targets over text from other applications: addresses, the volume script's
// answers, context text (first byte: the bound), field text and key layouts.
void textSeeds(const fs::path& corpus) {
    const fs::path contract = corpus / "contract";
    const std::string ping =
        R"({"protocolVersion":1,"helperInstanceId":"h","messageType":"Ping","payload":{"sequence":1}})";
    // A Ping frame with a NUL after its closing brace, followed by garbage and a newline.
    put(contract / "nul-after-object", ping + std::string(1, '\0') + "garbage{{{\n");
    // Index 45 falls just after the opening quote of the messageType key, so the NUL sits inside a
    // JSON string.
    put(contract / "nul-inside-string", ping.substr(0, 45) + std::string(1, '\0') + ping.substr(45) + "\n");

    const fs::path browser = corpus / "browser-url";
    int n = 0;
    for (const std::string url : {"https://example.org/a?b=c", "  HTTP://Example.org  \n", "http://user@host:8080/x",
                                  "https://[::1]:8080/", "ftp://example.org", "about:blank", "file:///Users/me/a.html",
                                  "https://", "https:///path", "\xC2\xA0https://example.org/\xE2\x80\xA8",
                                  "https://ex\xFF"
                                  "ample.org/",
                                  "https://\xE4\xBE\x8B.jp/\xE3\x83\x91", "http://a.b/#frag", "https://host?q"}) {
        put(browser / ("url-" + std::to_string(n++)), url);
    }

    const fs::path volume = corpus / "output-volume";
    n = 0;
    // Near-valid answers probe signs, exponents, an underflowing exponent, a subnormal, nan, bare
    // fractions, 101 and misplaced bars.
    for (const std::string answer :
         {"50|false", "|50|true", "37.5|false", "5e1|false", "100|true", "0|false", "-0|false", "+50|true",
          "1e-400|false", "50||true", "101|true", "nan|false", ".5|true", "50.|false", "4.9406564584124654e-324|true",
          "+-0|false", "50|false|"}) {
        put(volume / ("answer-" + std::to_string(n++)), answer);
    }

    const fs::path context = corpus / "context-text";
    put(context / "plain", "\x05Hello, world");
    put(context / "pair-at-cut",
        "\x03"
        "a\xF0\x9F\x98\x80"
        "b");
    put(context / "ill-formed",
        "\x08\xFF\xFE"
        "abc\xED\xA0\x80\xF4\x90\x80\x80\xE2\x82");
    std::string umlauts(1, '\xF9');  // the bound 256
    // 300 two-byte scalars make 600 bytes, well past the bound.
    for (int i = 0; i < 300; ++i) umlauts += "\xC3\xA4";
    put(context / "long", umlauts);

    const fs::path field = corpus / "field-text";
    // Each field seed mixes runs of different white space, combining marks, multi-scalar clusters
    // or ill-formed bytes.
    put(field / "spaces", "Hallo  Welt\xC2\xA0!\n\t x \xE2\x80\x80\xE2\x80\x81");
    put(field / "accents", "e\xCC\x81 \xC3\xA9 a\xCC\x95\xCC\x80");
    put(field / "hangul", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xE1\x84\x92\xE1\x85\xA1");
    put(field / "emoji", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
    put(field / "ill-formed", "ab\xFF\xFE cd\xEF\xBF\xBD\xC3");
    std::string letters;
    // 260 bytes with a space at every i%7==6, so the text runs past the 200-character wanted
    // prefix and the cut falls among ordinary words.
    for (int i = 0; i < 260; ++i) letters += i % 7 == 6 ? ' ' : static_cast<char>('a' + i % 26);
    put(field / "long", letters);

    const fs::path keys = corpus / "key-names";
    std::vector<std::u16string> german(128, u"");
    const char16_t* row = u"asdfhgyxcv^bqwertz123465\u00B4973\u00DF8+ou\u00FCip";
    // The row has 36 units and fills key codes 0 to 35. The overrides at 10 to 13 come after the
    // loop and replace those letters. Every other code keeps an empty name.
    for (std::size_t i = 0; row[i] != 0 && i < 36; ++i) german[i] = std::u16string(1, row[i]);
    german[39] = u"\u00E4";
    german[41] = u"\u00F6";
    german[76] = u"\x03";        // keypad Enter: a control character
    german[10] = u"\u0390";      // upper-cases to three scalars
    german[11] = u"\xD83D";      // a lone surrogate
    german[12] = u"\U0001F600";  // a pair
    german[13] = u"abcdef";      // more than was asked for
    put(keys / "german", keyLayout(german));
    // Modes 8 and 9 are 0 and 1 modulo 8, which the key-names target reads as no layout data and
    // as empty layout data.
    put(keys / "no-layout", keyLayout(german, 8));
    put(keys / "empty-layout", keyLayout(german, 9));
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: norvel2-fuzz-seeds <corpus folder>\n";
        // 64 is the conventional usage-error exit status.
        return 64;
    }
    const fs::path corpus = argv[1];

    const fs::path recording = corpus / "recording";
    // Each recording seed is a well-formed file or breaks one chunk rule: data before fmt, two fmt
    // or data chunks, odd chunk padding, stereo, stray trailing bytes, an off RIFF size, or empty
    // data.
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
    // The cast fixes the plain function-pointer type that shortModels takes, selecting this
    // signature should the name be overloaded.
    const auto whisperCheck =
        static_cast<std::string (*)(std::span<const unsigned char>, SkippedRanges*)>(&whisperModelProblem);
    shortModels(
        corpus / "whisper-model", "f32", [&](const fs::path& f) { writeWhisperModel(f, whisper); }, 4, whisperCheck);
    // Only precision and behaviour change, so the f16-silent seed shares the f32 seed's shapes.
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
    // Parakeet seeds go through models rather than shortModels, so they stay raw images without
    // zeroed weights or run-length form.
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
    // The first three seeds come from PromptPolicy::encode; the next three are written by hand,
    // each breaking one rule.
    put(policy / "empty", PromptPolicy::encode({}));
    put(policy / "one", PromptPolicy::encode({"/models/sibilo/openai_whisper-large-v3"}));
    put(policy / "escapes", PromptPolicy::encode({"/a\"b\\c", "/tab\there", "/\xC3\xBC"}));
    put(policy / "object", R"({"\/a": true})");
    put(policy / "number-inside", R"(["\/a", 1])");
    put(policy / "trailing", R"(["\/a"] x)");

    nlohmann::json tokens = nlohmann::json::object();
    const auto vocabulary = parakeetTestVocabulary(32);
    // Keys are the decimal indices as strings, so entry 0 maps "0" to the first vocabulary piece.
    // The hand-written files below break the id or value rules.
    for (std::size_t i = 0; i < vocabulary.size(); ++i) tokens[std::to_string(i)] = vocabulary[i];
    const fs::path tokenFiles = corpus / "parakeet-vocabulary";
    put(tokenFiles / "test-vocabulary", tokens.dump());
    put(tokenFiles / "signed-ids", R"({"+1": "a", "-0": "b"})");
    put(tokenFiles / "empty", "{}");
    put(tokenFiles / "bad-id", R"({"x1": "a"})");
    put(tokenFiles / "number-value", R"({"1": 2})");

    const fs::path ctc = corpus / "ctc-vocabulary";
    // The same vocabulary as a JSON array. The pieces seed also holds an empty piece.
    put(ctc / "test-vocabulary", nlohmann::json(vocabulary).dump());
    put(ctc / "pieces", nlohmann::json({"\xE2\x96\x81", "\xE2\x96\x81hel", "lo", "\xE2\x96\x81w", "orld", ""}).dump());
    put(ctc / "empty", "[]");
    put(ctc / "object", R"({"a": 1})");

    // Text seeds are written last, into their own subfolders of the corpus.
    textSeeds(corpus);
    return 0;
}
