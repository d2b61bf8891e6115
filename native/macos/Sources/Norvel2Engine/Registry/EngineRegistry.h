#pragma once

#include "Norvel2Engine/Cancellation.h"
#include "Norvel2Engine/EngineComponents.h"
#include "Norvel2Engine/EngineKind.h"
#include "Norvel2Engine/EngineResult.h"
#include "Norvel2Engine/ModelMemoryNeed.h"
#include "Norvel2Engine/RecordingMemoryNeed.h"
#include "Norvel2Engine/WhisperCpp/WhisperCppEngine.h"
#include "Norvel2Platform/Process/MemoryCeiling.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvel2 {

// How a registry reaches its libraries and resources; the defaults are what the programs use.
struct EngineRegistryOptions {
    const WhisperLibrary* whisperLibrary = &WhisperLibrary::real();
    unsigned processorCount = 0;                               // 0: the processors this process may use
    std::vector<std::filesystem::path> resourceSearchFolders;  // empty: the default search folders
    // Where what can be had is read (currentMemoryCeiling); the defaults are the process's own.
    CgroupSources cgroups;
    std::filesystem::path meminfo = "/proc/meminfo";
    MemoryCeilingSources whisperMemory;  // where the whisperCpp engine reads what can be had
};

// The single owner of the speech engines in the inference helper. Exactly one model of one
// engine kind is loaded at a time.
//
// Every operation runs under the registry's operation lock, so operations never overlap; the
// inference service calls them through awaitInference from its serial work queue. Cancellation
// reaches a running operation only through the Cancellation token.
class EngineRegistry {
public:
    // Reads the prompt policy file of the profile folder and uses the default components.
    explicit EngineRegistry(const std::filesystem::path& profile);
    EngineRegistry(const std::filesystem::path& profile, EngineComponents components,
                   EngineRegistryOptions options = EngineRegistryOptions());

    void unload();

    // Unloads first. Throws EngineError(modelLoadFailed) or the engine's own error when the
    // model cannot be loaded (its need more than can be had included); afterwards no model is
    // loaded.
    void load(EngineKind kind, const std::string& path,
              const std::optional<std::string>& vocabularyModelPath = std::nullopt, bool preloadVocabulary = false);

    void prepareVocabulary(bool active);

    EngineResult transcribe(const std::vector<float>& samples, const std::optional<std::string>& language,
                            const std::vector<std::string>& vocabulary, bool vadEnabled,
                            const std::shared_ptr<Cancellation>& cancellation);

    // What transcribing a recording of `sampleCount` samples takes with the engine loaded now,
    // trimmed first when `trimming` is set (RecordingMemoryNeed).
    RecordingMemoryNeed recordingNeed(std::uint64_t sampleCount, bool trimming) const;

    // Weighs a recording's transcription against what can be had now; its trimming is weighed
    // as it begins, and skipped when it does not fit. When the transcription does not fit,
    // writes the line RecordingMemoryError describes and throws that error.
    void admitRecording(std::uint64_t sampleCount) const;

    // The loaded model's two needs as its load weighed them; none when no model is loaded.
    std::optional<ModelMemoryNeed> modelNeed() const;
    // What the loaded model's transcriptions will still make resident beyond what it holds: its
    // first transcription's need until the engine has decoded once (Parakeet: at every decode,
    // as it makes its decoding state anew each time); {} afterwards and when nothing is loaded.
    MemoryNeed unusedModelWorkingMemory() const;

    // State, for the service and for tests.
    EngineKind kind() const;
    std::string modelKey() const;
    std::set<std::string> blockedModels() const;

private:
    EngineResult recognize(const std::vector<float>& samples, const std::optional<std::string>& language,
                           const std::vector<std::string>& vocabulary,
                           const std::shared_ptr<Cancellation>& cancellation);
    void loadSibilo(const std::string& path);
    std::optional<std::vector<int32_t>> promptTokens(const SibiloTokenizer* tokenizer,
                                                     const std::vector<std::string>& vocabulary) const;
    void recordSuspicion();
    void unloadLocked();
    MemoryNeed unusedModelWorkingMemoryLocked() const;
    RecordingMemoryNeed recordingNeedLocked(std::uint64_t sampleCount, bool trimming) const;
    // The engine's copies and working memory for `sampleCount` samples.
    MemoryNeed engineRecordingNeed(std::uint64_t sampleCount) const;
    // Trimming's outcome, or the unavailable outcome with the memory line when what trimming
    // adds does not fit beside the rest of the transcription.
    VoiceActivityComponent::Outcome trimmed(const std::vector<float>& samples,
                                            const std::shared_ptr<Cancellation>& cancellation);

    mutable std::mutex operation_;
    WhisperCppEngine whisperCpp_;
    std::shared_ptr<VoiceActivityComponent> voiceActivity_;
    std::shared_ptr<SibiloComponent> sibilo_;
    std::shared_ptr<ParakeetComponent> parakeet_;
    EngineKind kind_ = EngineKind::whisperCpp;
    std::string modelKey_;
    int suspicions_ = 0;
    std::set<std::string> blocked_;
    std::filesystem::path policyPath_;
    std::vector<std::filesystem::path> resourceSearchFolders_;
    CgroupSources cgroups_;
    std::filesystem::path meminfo_;
};

}  // namespace norvel2
