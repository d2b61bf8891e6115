/*
 * Holds the one loaded speech engine, of three kinds, beside a voice-activity component; public
 * calls take the operation_ mutex, so loads and transcriptions never overlap. load unloads
 * everything first and records kind_ and modelKey_ only after the engine's own load returns, so an
 * empty modelKey_ means nothing is loaded and the memory queries answer with nothing. transcribe
 * trims silence first when asked and memory allows, then dispatches on kind_; a recording's memory
 * need is summed here from each engine's own figure. For Sibilo, suspected recognitions are
 * counted per load, and a model that collects two has its vocabulary prompts withheld and is
 * recorded in the profile's policy file.
 */
#include "Norvel2Engine/Registry/EngineRegistry.h"

#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Registry/PromptPolicy.h"
#include "Norvel2Engine/Registry/ResourceBundle.h"
#include "Norvel2Engine/Sibilo/WhisperText.h"
#include "Norvel2Engine/VoiceActivity/SpeechSegmentation.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

namespace norvel2 {

namespace fs = std::filesystem;

EngineRegistry::EngineRegistry(const fs::path& profile)
    : EngineRegistry(profile, makeDefaultEngineComponents(profile)) {}

// options.whisperLibrary is dereferenced, so it must hold a value; the policy file's path lies in
// the profile folder.
EngineRegistry::EngineRegistry(const fs::path& profile, EngineComponents components, EngineRegistryOptions options)
    : whisperCpp_(*options.whisperLibrary, options.processorCount, std::move(options.whisperMemory)),
      voiceActivity_(std::move(components.voiceActivity)),
      sibilo_(std::move(components.sibilo)),
      parakeet_(std::move(components.parakeet)),
      policyPath_(profile / PromptPolicy::fileName),
      resourceSearchFolders_(std::move(options.resourceSearchFolders)),
      cgroups_(std::move(options.cgroups)),
      meminfo_(std::move(options.meminfo)) {
    // Missing components are replaced by unavailable ones, so the rest of the class calls them
    // without null checks.
    if (!voiceActivity_) voiceActivity_ = makeUnavailableVoiceActivity();
    if (!sibilo_) sibilo_ = makeUnavailableSibilo();
    if (!parakeet_) parakeet_ = makeUnavailableParakeet();
    // The blocked list persists across loads and unloads; only recordSuspicion adds to it.
    blocked_ = PromptPolicy::read(policyPath_);
}

void EngineRegistry::unload() {
    std::lock_guard guard(operation_);
    unloadLocked();
}

// Unloads every engine, not only the current one. kind_ is kept, so after an unload kind() still
// reports the last kind while modelKey_ is empty.
void EngineRegistry::unloadLocked() {
    whisperCpp_.unload();
    voiceActivity_->unload();
    parakeet_->unload();
    if (sibilo_->loaded()) sibilo_->unload();
    modelKey_.clear();
    suspicions_ = 0;
    // What the model held counts as available again at the next weighing, the same model's
    // load again included.
    releaseFreedMemory();
}

void EngineRegistry::load(EngineKind kind, const std::string& path,
                          const std::optional<std::string>& vocabularyModelPath, bool preloadVocabulary) {
    std::lock_guard guard(operation_);
    // Unloading before any check means a rejected or failed load leaves no model loaded and
    // modelKey_ empty.
    unloadLocked();
    // The file system reads a path only up to its first NUL, which would name another file.
    const auto holdsNUL = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    if (holdsNUL(path) || (vocabularyModelPath && holdsNUL(*vocabularyModelPath))) {
        throw EngineError(EngineError::modelLoadFailed);
    }
    switch (kind) {
        case EngineKind::whisperCpp:
            whisperCpp_.load(path);
            break;
        case EngineKind::parakeet:
            parakeet_->load(path, vocabularyModelPath, preloadVocabulary);
            break;
        case EngineKind::sibilo:
            loadSibilo(path);
            break;
    }
    // These are set only after the engine's load has returned; a throwing load leaves modelKey_
    // empty from unloadLocked.
    kind_ = kind;
    modelKey_ = path;
}

void EngineRegistry::loadSibilo(const std::string& path) {
    // Only absolute paths are accepted; an empty path is refused before front() is read.
    if (path.empty() || path.front() != '/') throw EngineError(EngineError::modelLoadFailed);
    // Found on the first Sibilo load, not at construction: the helper's start does not need them.
    if (resourceSearchFolders_.empty()) resourceSearchFolders_ = ResourceBundle::defaultSearchFolders();
    const auto tokenizer = ResourceBundle::locateFolder(resourceSearchFolders_, "Tokenizer");
    if (!tokenizer) throw EngineError(EngineError::modelLoadFailed);
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
        // A missing file is the file system's error, passed on as it is.
        if (fs::file_size(*tokenizer / name) == 0) throw EngineError(EngineError::modelLoadFailed);
    }
    sibilo_->load(path, *tokenizer);
}

void EngineRegistry::prepareVocabulary(bool active) {
    std::lock_guard guard(operation_);
    if (kind_ == EngineKind::parakeet && !modelKey_.empty()) parakeet_->prepareVocabulary(active);
}

EngineResult EngineRegistry::transcribe(const std::vector<float>& samples, const std::optional<std::string>& language,
                                        const std::vector<std::string>& vocabulary, bool vadEnabled,
                                        const std::shared_ptr<Cancellation>& cancellation) {
    std::lock_guard guard(operation_);
    // A request that is already cancelled does no trimming or decoding.
    if (cancellation && cancellation->isCancelled()) throw CancellationError();
    bool unavailable = false;
    EngineResult result;
    if (vadEnabled) {
        const VoiceActivityComponent::Outcome kept = trimmed(samples, cancellation);
        unavailable = kept.unavailable;
        result = recognize(kept.samplesFor(samples), language, vocabulary, cancellation);
    } else {
        result = recognize(samples, language, vocabulary, cancellation);
    }
    // The engine's own warnings are dropped; the only warning returned is VAD_UNAVAILABLE, when
    // trimming could not run.
    result.warnings.clear();
    if (unavailable) result.warnings.push_back("VAD_UNAVAILABLE");
    return result;
}

VoiceActivityComponent::Outcome EngineRegistry::trimmed(const std::vector<float>& samples,
                                                        const std::shared_ptr<Cancellation>& cancellation) {
    // The samples are held already, so what can be had no longer counts them.
    const MemoryNeed rest = engineRecordingNeed(samples.size()) + unusedModelWorkingMemoryLocked();
    const MemoryNeed trimming = recordingNeedLocked(samples.size(), true).trimming;
    // The ceiling is weighed for the rest and trimming together. A shortage skips trimming rather
    // than failing, and the recording is then decoded untrimmed.
    const std::optional<MemoryShortage> shortage = currentMemoryCeiling(cgroups_, meminfo_).shortage(rest + trimming);
    if (!shortage) return voiceActivity_->process(samples, cancellation);
    // The line gives what trimming needs and what the bound leaves it beside the rest.
    const bool resident = shortage->bound == MemoryBound::available || shortage->bound == MemoryBound::cgroup;
    // Available and cgroup bounds are compared on resident bytes and the others on mapped ones, so
    // the line uses the matching figure of each need.
    const std::uint64_t restBytes = resident ? rest.resident : rest.mapped;
    const std::uint64_t trimmingBytes = resident ? trimming.resident : trimming.mapped;
    // What is left for trimming after the rest, clamped at zero: with 500 MiB to be had and a 300
    // MiB rest this is 200 MiB; with a 600 MiB rest it is 0.
    const std::uint64_t left = shortage->canBeHad > restBytes ? shortage->canBeHad - restBytes : 0;
    writeDiagnosticLine(RecordingMemoryError::recordingMemoryShortLine({trimmingBytes, left, shortage->bound}));
    return VoiceActivityComponent::unavailableOutcome();
}

RecordingMemoryNeed EngineRegistry::recordingNeed(std::uint64_t sampleCount, bool trimming) const {
    std::lock_guard guard(operation_);
    return recordingNeedLocked(sampleCount, trimming);
}

// Weighs only the transcription part, since trimming that does not fit is skipped. The need is
// computed under the lock and the ceiling is read outside it; the refusal goes to diagnostics
// before it is thrown.
void EngineRegistry::admitRecording(std::uint64_t sampleCount) const {
    MemoryNeed need;
    {
        std::lock_guard guard(operation_);
        need = recordingNeedLocked(sampleCount, false).transcription;
    }
    if (const auto shortage = currentMemoryCeiling(cgroups_, meminfo_).shortage(need)) {
        RecordingMemoryError error(*shortage);
        writeDiagnosticLine(error.what());
        throw error;
    }
}

RecordingMemoryNeed EngineRegistry::recordingNeedLocked(std::uint64_t sampleCount, bool trimming) const {
    RecordingMemoryNeed need;
    // The float samples, plus the engine's copies of them, plus any model working memory not yet
    // resident.
    need.transcription =
        floatSamplesNeed(sampleCount) + engineRecordingNeed(sampleCount) + unusedModelWorkingMemoryLocked();
    // Trimming budgets a kept copy as long as the whole recording, one chunk-score, segment and
    // span entry per chunk, and the detector's need. count / kVadChunkSize + 1 also covers a
    // trailing partial chunk: for ten chunks and one sample, that is 11 entries.
    if (trimming) {
        // The kept speech is shorter than the recording, and the scores are one per chunk.
        need.trimming = floatSamplesNeed(sampleCount) +
                        arrayNeed(sampleCount / kVadChunkSize + 1,
                                  sizeof(SpeechChunkResult) + sizeof(SpeechSegment) + sizeof(std::span<const float>)) +
                        voiceActivity_->detectorNeed();
    }
    return need;
}

MemoryNeed EngineRegistry::engineRecordingNeed(std::uint64_t sampleCount) const {
    // Zero when no model is loaded; otherwise the current engine's copies per recording.
    if (modelKey_.empty()) return {};
    switch (kind_) {
        case EngineKind::whisperCpp:
            return whisperCpp_.recordingNeed(sampleCount);
        case EngineKind::parakeet:
            return parakeet_->recordingNeed(sampleCount);
        case EngineKind::sibilo:
            return sibilo_->recordingNeed(sampleCount);
    }
    return {};
}

EngineResult EngineRegistry::recognize(const std::vector<float>& samples, const std::optional<std::string>& language,
                                       const std::vector<std::string>& vocabulary,
                                       const std::shared_ptr<Cancellation>& cancellation) {
    // Checked again because trimming runs between the first check and this one.
    if (cancellation && cancellation->isCancelled()) throw CancellationError();
    if (kind_ == EngineKind::whisperCpp) {
        return EngineResult{whisperCpp_.transcribe(samples, language, vocabulary, cancellation), std::nullopt, {}};
    }
    if (kind_ == EngineKind::parakeet) return parakeet_->transcribe(samples, language, vocabulary, cancellation);

    // Only the Sibilo path checks here that a model is loaded, counts suspected recognitions and
    // treats empty text as no speech.
    if (!sibilo_->loaded()) throw EngineError(EngineError::modelUnavailable);
    SibiloDecodeRequest request;
    request.language = language;
    const std::shared_ptr<const SibiloTokenizer> tokenizer = sibilo_->tokenizer();
    request.promptTokens = promptTokens(tokenizer.get(), vocabulary);
    const SibiloRecognition recognition = sibilo_->recognizeWhisper(samples, request, cancellation);
    if (recognition.suspected) recordSuspicion();
    if (recognition.result.text.empty()) throw EngineError(EngineError::noSpeech);
    return recognition.result;
}

std::optional<std::vector<int32_t>> EngineRegistry::promptTokens(const SibiloTokenizer* tokenizer,
                                                                 const std::vector<std::string>& vocabulary) const {
    // There is no prompt without vocabulary, after two or more suspected recognitions since the
    // last load, for a blocked model, without a tokenizer, or when the vocabulary yields no
    // tokens; a single suspicion still allows the prompt.
    if (vocabulary.empty() || suspicions_ > 1 || blocked_.count(modelKey_) > 0 || !tokenizer) return std::nullopt;
    std::vector<int32_t> ids = WhisperText::vocabularyPrompt(*tokenizer, vocabulary);
    if (ids.empty()) return std::nullopt;
    return ids;
}

// The second suspicion since a load blocks the model and writes the list, and each later suspicion
// writes it again. A failed write only leaves a diagnostic line: the model stays blocked in
// blocked_ for this registry's life, but the block is not kept in the file.
void EngineRegistry::recordSuspicion() {
    ++suspicions_;
    if (suspicions_ < 2) return;
    blocked_.insert(modelKey_);
    if (!PromptPolicy::write(policyPath_, blocked_)) writeDiagnosticLine("PROMPT_POLICY_WRITE_FAILED");
}

std::optional<ModelMemoryNeed> EngineRegistry::modelNeed() const {
    std::lock_guard guard(operation_);
    if (modelKey_.empty()) return std::nullopt;
    switch (kind_) {
        case EngineKind::whisperCpp:
            return whisperCpp_.memoryNeed();
        case EngineKind::parakeet:
            return parakeet_->memoryNeed();
        case EngineKind::sibilo:
            return sibilo_->memoryNeed();
    }
    return std::nullopt;
}

MemoryNeed EngineRegistry::unusedModelWorkingMemory() const {
    std::lock_guard guard(operation_);
    return unusedModelWorkingMemoryLocked();
}

MemoryNeed EngineRegistry::unusedModelWorkingMemoryLocked() const {
    if (modelKey_.empty()) return {};
    switch (kind_) {
        case EngineKind::whisperCpp:
            return whisperCpp_.unusedWorkingMemory();
        case EngineKind::parakeet:
            return parakeet_->unusedWorkingMemory();
        case EngineKind::sibilo:
            return sibilo_->unusedWorkingMemory();
    }
    return {};
}

EngineKind EngineRegistry::kind() const {
    std::lock_guard guard(operation_);
    return kind_;
}

std::string EngineRegistry::modelKey() const {
    std::lock_guard guard(operation_);
    return modelKey_;
}

std::set<std::string> EngineRegistry::blockedModels() const {
    std::lock_guard guard(operation_);
    return blocked_;
}

}  // namespace norvel2
