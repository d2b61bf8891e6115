// norvel2-make-test-model <kind> <path> [--production] [--seed=<n>]
// Writes a model file in whisper.cpp's formats for tests and benchmarks.
#include "TestModels/ParakeetTestModel.h"
#include "TestModels/SileroVadTestModel.h"
#include "TestModels/WhisperTestModel.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int usageStatus = 64;  // bad command line
constexpr int cannotCreateStatus = 73;

constexpr const char* usage =
    "usage: norvel2-make-test-model <kind> <path> [--production] [--seed=<n>]\n"
    "kinds: whisper, whisper-silent, silero-vad, silero-vad-speech, silero-vad-silence,\n"
    "       parakeet, parakeet-silent, parakeet-repeat\n"
    "--production (whisper, parakeet): dimensions of the published models, random weights\n"
    "  (whisper: base, about 150 MB; parakeet: TDT 0.6B, about 1.2 GB)\n";

// Prints the message and a newline to standard error and returns the status, so each caller can
// end main with return fail(...).
int fail(int status, const std::string& message) {
    std::fputs((message + "\n").c_str(), stderr);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace norvel2;
    std::vector<std::string_view> positional;
    bool production = false;
    // Used when no --seed option is given; every kind copies the seed into its options.
    uint64_t seed = 1;
    // Options and the two positional arguments may come in any order, and a later --seed replaces
    // an earlier one.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--production") {
            production = true;
        } else if (arg.starts_with("--seed=")) {
            // Drops the seven characters of "--seed=", so "--seed=42" leaves "42".
            const std::string_view digits = arg.substr(7);
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seed);
            // The whole rest must be one unsigned decimal number. "--seed=" is empty, "--seed=12x"
            // stops before the end, and "--seed=-5" or a value above the 64-bit range makes
            // from_chars report an error.
            if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
                return fail(usageStatus, std::string("invalid seed: ") + std::string(digits) + "\n" + usage);
            }
        } else if (arg.starts_with("--")) {
            // Only arguments starting with two dashes count as options; "-x" is taken as
            // positional.
            return fail(usageStatus, std::string("unknown option: ") + std::string(arg) + "\n" + usage);
        } else {
            positional.push_back(arg);
        }
    }
    // Exactly a kind and a path must remain; any other count prints only the usage text.
    if (positional.size() != 2) {
        return fail(usageStatus, usage);
    }
    const std::string_view kind = positional[0];
    const std::string path(positional[1]);
    // Checked before the kind is looked up, so "whisper-silent" and the silero-vad kinds refuse
    // --production, and an unknown kind with --production gets this message instead of "unknown
    // kind".
    if (production && kind != "whisper" && kind != "parakeet") {
        return fail(usageStatus, std::string("--production applies to whisper and parakeet only\n") + usage);
    }

    // Only TestModelError is caught and turned into the cannot-create status; any other exception
    // leaves main unhandled.
    try {
        if (kind == "whisper" || kind == "whisper-silent") {
            WhisperModelOptions options = production ? WhisperModelOptions::production() : WhisperModelOptions{};
            options.seed = seed;
            if (kind == "whisper-silent") {
                options.behaviour = WhisperBehaviour::silent;
            }
            writeWhisperModel(path, options);
        } else if (kind == "silero-vad" || kind == "silero-vad-speech" || kind == "silero-vad-silence") {
            SileroVadModelOptions options;
            options.seed = seed;
            // Plain "silero-vad" matches neither comparison and gets random decisions.
            options.decision = kind == "silero-vad-speech"    ? SpeechDecision::alwaysSpeech
                               : kind == "silero-vad-silence" ? SpeechDecision::neverSpeech
                                                              : SpeechDecision::random;
            writeSileroVadModel(path, options);
        } else if (kind == "parakeet" || kind == "parakeet-silent" || kind == "parakeet-repeat") {
            ParakeetModelOptions options = production ? ParakeetModelOptions::production() : ParakeetModelOptions{};
            options.seed = seed;
            options.behaviour = kind == "parakeet-silent"   ? ParakeetBehaviour::silent
                                : kind == "parakeet-repeat" ? ParakeetBehaviour::repeatsToken
                                                            : ParakeetBehaviour::random;
            writeParakeetModel(path, options);
        } else {
            return fail(usageStatus, std::string("unknown kind: ") + std::string(kind) + "\n" + usage);
        }
    } catch (const TestModelError& error) {
        return fail(cannotCreateStatus, error.what());
    }
    return 0;
}
