/*
 * Runs speech recognition with a Parakeet transducer model folder behind one mutex. load finds and
 * checks the folder, reads its token map and loads four model parts into a new recognizer. It
 * warms that recognizer with a silent decode, and only then replaces the old one and configures
 * the vocabulary booster. transcribe and decode pad the samples with silence, let ParakeetScript
 * pick the script hint, repair and trim the text, and hand it to the booster for rescoring. Any
 * Dependencies member left empty falls back to the built-in one.
 */
#include "Norvel2Engine/Parakeet/ParakeetEngine.h"

#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Parakeet/CtcFolderModelLoader.h"
#include "Norvel2Engine/Parakeet/ParakeetAudio.h"
#include "Norvel2Engine/Parakeet/ParakeetModelPart.h"
#include "Norvel2Engine/Parakeet/ParakeetScript.h"
#include "Norvel2Engine/Parakeet/ParakeetTransducerRecognizer.h"
#include "Norvel2Engine/RecordingMemoryNeed.h"
#include "Norvel2Engine/RegularFile.h"
#include "Norvel2Platform/Audio/SpeechSampleRate.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Text/WellFormedUTF8.h"
#include "Norvel2Platform/Text/WhitespaceTrimming.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace norvel2 {
namespace {

namespace fs = std::filesystem;

// The same list is checked twice in modelDirectory: first for presence, then for staying inside
// the folder once links resolve.
constexpr std::array<const char*, 5> requiredEntries = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                                        "JointDecisionv3.mlmodelc", "parakeet_vocab.json"};

// A filesystem error counts as absent, so an unreadable candidate is skipped rather than thrown.
bool holdsAllEntries(const fs::path& candidate) {
    for (const char* name : requiredEntries) {
        std::error_code error;
        if (!fs::exists(candidate / name, error) || error) return false;
    }
    return true;
}

// A token id key: decimal, optional sign, no other characters, 64-bit, not negative.
std::optional<std::int64_t> tokenID(const std::string& key) {
    if (key.empty()) return std::nullopt;
    std::string digits = key;
    // Examples: "+12" reads as 12, "-3" parses but is rejected as negative, "1e3" fails the digit
    // check, and "+-5" becomes "-5" and is rejected.
    if (digits.front() == '+') digits.erase(0, 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    const std::size_t first = negative ? 1 : 0;
    if (digits.size() == first) return std::nullopt;
    for (std::size_t i = first; i < digits.size(); ++i)
        if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
    std::int64_t value = 0;
    // Past the int64 range from_chars reports result_out_of_range, so an overlong key is rejected
    // rather than wrapped.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value < 0) return std::nullopt;
    return value;
}

// The Latin target maps to the English hint and any other target to Russian. No target means no
// hint.
std::optional<LanguageHint> hintFor(std::optional<ParakeetScript::Target> target) {
    if (!target) return std::nullopt;
    return *target == ParakeetScript::Target::latin ? LanguageHint::english : LanguageHint::russian;
}

}  // namespace

// Collects every colon-separated entry of LANGUAGE, then only the first non-empty variable of
// LC_ALL, LC_MESSAGES and LANG, in that order.
std::vector<std::string> environmentPreferredLanguages() {
    std::vector<std::string> entries;
    const auto split = [&](const char* value) {
        std::string list = value ? value : "";
        std::size_t at = 0;
        // at <= size lets the last field end the loop. Empty fields between colons are dropped,
        // and an unset variable adds nothing. Example: "a::b" yields "a" and "b".
        while (at <= list.size()) {
            const std::size_t colon = std::min(list.find(':', at), list.size());
            if (colon > at) entries.push_back(list.substr(at, colon - at));
            at = colon + 1;
        }
    };
    split(std::getenv("LANGUAGE"));
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            split(value);
            break;
        }
    }
    std::vector<std::string> languages;
    for (std::string entry : entries) {
        // POSIX locale names ("sr_RS.UTF-8@latin") become language identifiers ("sr-Latn-RS").
        std::string script;
        // Modifiers other than latin and cyrillic are dropped and add no script. Example:
        // "de_DE@euro" becomes "de-DE".
        if (const auto at = entry.find('@'); at != std::string::npos) {
            const std::string modifier = entry.substr(at + 1);
            if (modifier == "latin") script = "Latn";
            if (modifier == "cyrillic") script = "Cyrl";
            entry.erase(at);
        }
        if (const auto dot = entry.find('.'); dot != std::string::npos) entry.erase(dot);
        if (entry.empty() || entry == "C" || entry == "POSIX") continue;
        std::string language = entry, region;
        if (const auto underscore = entry.find('_'); underscore != std::string::npos) {
            language = entry.substr(0, underscore);
            region = entry.substr(underscore + 1);
        }
        std::string identifier = language;
        if (!script.empty()) identifier += "-" + script;
        if (!region.empty()) identifier += "-" + region;
        languages.push_back(identifier);
    }
    return languages;
}

// Delegates with the built-in recognizer factory, part loader, language source and CTC loader. The
// last two members are passed on empty.
ParakeetEngine::ParakeetEngine()
    : ParakeetEngine(Dependencies{
          [] { return std::make_unique<ParakeetTransducerRecognizer>(); },
          loadModelPart,
          environmentPreferredLanguages,
          std::make_shared<CtcFolderModelLoader>(),
          {},
          {},
      }) {}

ParakeetEngine::ParakeetEngine(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
    // Filling empty members here lets a caller replace only some of them. The booster is built
    // last because it takes the resolved CTC loader.
    if (!dependencies_.makeRecognizer)
        dependencies_.makeRecognizer = [] { return std::make_unique<ParakeetTransducerRecognizer>(); };
    if (!dependencies_.loadModelPart) dependencies_.loadModelPart = loadModelPart;
    if (!dependencies_.preferredLanguages) dependencies_.preferredLanguages = environmentPreferredLanguages;
    if (!dependencies_.ctcModels) dependencies_.ctcModels = std::make_shared<CtcFolderModelLoader>();
    vocabularyBooster_ = std::make_unique<ParakeetVocabularyBooster>(
        dependencies_.ctcModels, dependencies_.makeRescorer, dependencies_.makeVocabularyLoadThread);
}

// Locking keeps cleanup from running while a transcription holds the recognizer.
ParakeetEngine::~ParakeetEngine() {
    std::lock_guard lock(mutex_);
    if (recognizer_) recognizer_->cleanup();
}

// Tries the folder itself first, then its non-hidden subfolders starting "parakeet-tdt-" in
// listing order. The first candidate holding every entry is returned only if all its entries
// resolve inside the folder; otherwise loading fails at once rather than trying the next
// candidate.
fs::path ParakeetEngine::modelDirectory(const fs::path& folder) {
    std::vector<fs::path> candidates{folder};
    for (const auto& entry : fs::directory_iterator(folder)) {  // a listing error passes unchanged
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        if (name.rfind("parakeet-tdt-", 0) == 0) candidates.push_back(entry.path());
    }
    for (const auto& candidate : candidates) {
        if (!holdsAllEntries(candidate)) continue;
        // Every entry must stay inside the folder once links are resolved: a link out of it
        // would load files the user never put there.
        std::error_code error;
        const fs::path root = fs::canonical(folder, error);
        if (error) throw EngineError(EngineError::modelLoadFailed);
        // The trailing separator stops a sibling such as /models-x from passing as inside /models.
        // A root of "/" already ends in one.
        const std::string prefix = root.string() == "/" ? "/" : root.string() + "/";
        for (const char* name : requiredEntries) {
            const fs::path resolved = fs::canonical(candidate / name, error);
            if (error || resolved.string().rfind(prefix, 0) != 0) throw EngineError(EngineError::modelLoadFailed);
        }
        return candidate;
    }
    throw EngineError(EngineError::modelLoadFailed);
}

// Reads parakeet_vocab.json as a JSON object from id to piece. A non-object root or a non-string
// value throws a nlohmann type error. A bad key or an empty object becomes modelLoadFailed.
std::map<std::int64_t, std::string> ParakeetEngine::tokens(const fs::path& modelFolder) {
    const fs::path file = modelFolder / "parakeet_vocab.json";
    const RegularFile opened(file);  // an error opening it passes unchanged
    if (opened.size() > maximumVocabularyBytes) throw EngineError(EngineError::modelLoadFailed);
    const std::vector<unsigned char> bytes = opened.readAll(maximumVocabularyBytes);
    const std::string data(bytes.begin(), bytes.end());

    const nlohmann::json json = nlohmann::json::parse(data);  // JSON errors pass unchanged
    const auto& object = json.get_ref<const nlohmann::json::object_t&>();
    std::map<std::int64_t, std::string> map;
    for (const auto& [key, value] : object) {
        const auto id = tokenID(key);
        if (!id) throw EngineError(EngineError::modelLoadFailed);
        // Keys such as "+7" and "7" give the same id, and the one later in the object's key order
        // wins.
        map[*id] = value.get<std::string>();
    }
    if (map.empty()) throw EngineError(EngineError::modelLoadFailed);
    return map;
}

bool ParakeetEngine::loaded() const {
    std::lock_guard lock(mutex_);
    return recognizer_ != nullptr;
}

void ParakeetEngine::load(const std::string& path, const std::optional<std::string>& vocabularyModelPath,
                          bool preloadVocabulary) {
    std::lock_guard lock(mutex_);
    // Only absolute paths are accepted.
    if (path.empty() || path.front() != '/') throw EngineError(EngineError::modelLoadFailed);
    const fs::path folder = modelDirectory(fs::path(path));
    // The vocabulary is read before any model part loads.
    auto tokenMap = tokens(folder);

    ParakeetModelSet models;
    models.encoder = dependencies_.loadModelPart(folder / "Encoder.mlmodelc", ComputeUnits::cpuAndNeuralEngine);
    // The preprocessor runs on the CPU only, while the other three parts may also use the Neural
    // Engine.
    models.preprocessor = dependencies_.loadModelPart(folder / "Preprocessor.mlmodelc", ComputeUnits::cpuOnly);
    models.decoder = dependencies_.loadModelPart(folder / "Decoder.mlmodelc", ComputeUnits::cpuAndNeuralEngine);
    models.joint = dependencies_.loadModelPart(folder / "JointDecisionv3.mlmodelc", ComputeUnits::cpuAndNeuralEngine);
    models.tokens = std::move(tokenMap);
    models.version = 3;
    models.folder = folder;

    // The new recognizer is built and warmed on the side. A throw from the part loading, the
    // factory or loadModels leaves the previous recognizer and booster untouched.
    std::unique_ptr<TransducerRecognizer> recognizer = dependencies_.makeRecognizer();
    recognizer->loadModels(models);

    // The first decode allocates the compute graphs; doing it now keeps that cost out of the
    // first dictation. Its outcome does not matter.
    try {
        // One second of zeros, padded again, runs through a fresh decoder state with no hint and a
        // default stop token.
        auto state = recognizer->makeDecoderState(recognizer->decoderLayerCount());
        recognizer->transcribe(
            ParakeetAudio::padded(std::vector<float>(static_cast<std::size_t>(speechSampleRate), 0.0f)), *state,
            std::nullopt, {});
    } catch (...) {
        // Nothing to report yet: a recogniser that cannot decode fails the first transcription
        // the same way, and that failure reaches the main process as its error reply.
    }

    if (recognizer_) recognizer_->cleanup();
    recognizer_ = std::move(recognizer);
    // Runs on every load, so a load without vocabularyModelPath clears any earlier folder.
    vocabularyBooster_->configure(vocabularyModelPath);
    if (preloadVocabulary) vocabularyBooster_->preload();
}

// Afterwards, transcribe reports modelUnavailable and the booster has no folder.
void ParakeetEngine::unload() {
    std::lock_guard lock(mutex_);
    if (recognizer_) recognizer_->cleanup();
    recognizer_.reset();
    vocabularyBooster_->configure(std::nullopt);
}

std::optional<ModelMemoryNeed> ParakeetEngine::memoryNeed() const {
    std::lock_guard lock(mutex_);
    return recognizer_ ? recognizer_->memoryNeed() : std::nullopt;
}

MemoryNeed ParakeetEngine::unusedWorkingMemory() const {
    std::lock_guard lock(mutex_);
    return recognizer_ ? recognizer_->unusedWorkingMemory() : MemoryNeed{};
}

// Does nothing without a loaded model.
void ParakeetEngine::prepareVocabulary(bool active) {
    std::lock_guard lock(mutex_);
    if (!recognizer_) return;
    if (active) {
        vocabularyBooster_->preload();
    } else {
        vocabularyBooster_->release();
    }
}

EngineResult ParakeetEngine::transcribe(const std::vector<float>& samples, const std::optional<std::string>& language,
                                        const std::vector<std::string>& vocabulary,
                                        const std::shared_ptr<Cancellation>& cancellation) {
    std::lock_guard lock(mutex_);
    if (!recognizer_) throw EngineError(EngineError::modelUnavailable);
    // The decode notices the stop between steps and the recogniser aborts its computation.
    const std::stop_token stop = stopTokenOf(cancellation);
    if (stop.stop_requested()) throw CancellationError();
    // Holding the exception instead of letting it escape lets the stop check below run first.
    std::optional<EngineResult> result;
    std::exception_ptr failure;
    try {
        result = decode(samples, language, vocabulary, stop);
    } catch (...) {
        failure = std::current_exception();
    }

    // A decode that ended because it was cancelled reports the cancellation, whatever error
    // the aborted recogniser gave.
    if (stop.stop_requested()) throw CancellationError();
    if (failure) std::rethrow_exception(failure);
    // Text that ends empty after repair, trimming and rescoring is reported as noSpeech, never
    // returned empty.
    if (result->text.empty()) throw EngineError(EngineError::noSpeech);
    return std::move(*result);
}

// Sizes the recording as decode will see it, silence padding included. Example: n samples count as
// the floats and the decode need for n + silenceSamples.
MemoryNeed ParakeetEngine::recordingNeed(std::uint64_t sampleCount) const {
    if (!recognizer_) return {};
    const std::uint64_t padded = sampleCount + ParakeetAudio::silenceSamples;
    return floatSamplesNeed(padded) + recognizer_->decodeNeed(padded);
}

EngineResult ParakeetEngine::decode(const std::vector<float>& samples, const std::optional<std::string>& language,
                                    const std::vector<std::string>& vocabulary, std::stop_token stop) {
    if (stop.stop_requested()) throw CancellationError();
    writeDiagnosticLine("INFERENCE_PARAKEET_STARTED");
    // One padded copy serves every decodeWith call.
    const std::vector<float> padded = ParakeetAudio::padded(samples);
    const auto target = ParakeetScript::target(language, dependencies_.preferredLanguages());

    // Each call makes a fresh decoder state, so a hinted decode starts from scratch. Only hinted
    // calls check the stop and write the filter diagnostic.
    const std::function<TransducerResult(std::optional<ParakeetScript::Target>)> decodeWith =
        [&](std::optional<ParakeetScript::Target> hint) {
            if (hint) {
                if (stop.stop_requested()) throw CancellationError();
                writeDiagnosticLine("INFERENCE_PARAKEET_SCRIPT_FILTER");
            }
            auto state = recognizer_->makeDecoderState(recognizer_->decoderLayerCount());
            return recognizer_->transcribe(padded, *state, hintFor(hint), stop);
        };
    const std::function<std::string(const TransducerResult&)> textOf = [](const TransducerResult& r) { return r.text; };
    const TransducerResult recognized = ParakeetScript::recognize<TransducerResult>(target, textOf, decodeWith);
    if (stop.stop_requested()) throw CancellationError();

    // The recogniser's byte-level pieces can leave a character broken; it becomes U+FFFD.
    const std::string text = trimWhitespaceAndNewlines(repairUTF8(recognized.text));
    // Rescoring gets the unpadded samples, and empty timings when the recognizer gave none. A
    // nullopt keeps the recognizer's text.
    const auto corrected = vocabularyBooster_->rescore(
        text, recognized.tokenTimings.value_or(std::vector<TokenTiming>{}), samples, vocabulary, stop);
    if (stop.stop_requested()) throw CancellationError();

    EngineResult result;
    result.text = corrected ? trimWhitespaceAndNewlines(repairUTF8(*corrected)) : text;
    const float confidence = recognized.confidence;
    // A NaN or infinite confidence becomes 0, and any other value is clamped to [0, 1].
    result.confidence = std::isfinite(confidence) ? std::clamp(confidence, 0.0f, 1.0f) : 0.0f;
    return result;
}

}  // namespace norvel2
