#pragma once

#include "Norvel2Engine/EngineComponents.h"
#include "Norvel2Engine/Parakeet/ParakeetVocabularyBooster.h"
#include "Norvel2Engine/Parakeet/TransducerRecognizer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace norvel2 {

// The speech engine for Parakeet TDT models: finds the model files in the folder that
// "LoadModel" names, loads the model parts into the transducer recogniser and warms it up;
// for each recording decodes the padded samples, re-decodes with a language hint when the
// text came out in the wrong script, and lets the vocabulary booster correct the result.
// Operations run one at a time; a cancel only signals the running decode.
class ParakeetEngine final : public ParakeetComponent {
public:
    struct Dependencies {
        std::function<std::unique_ptr<TransducerRecognizer>()> makeRecognizer;
        std::function<ModelPart(const std::filesystem::path&, ComputeUnits)> loadModelPart;
        std::function<std::vector<std::string>()> preferredLanguages;
        std::shared_ptr<CtcModelLoader> ctcModels;
        ParakeetVocabularyBooster::RescorerFactory makeRescorer;
        ThreadMaker makeVocabularyLoadThread;  // makes the thread of each vocabulary model load
    };

    static constexpr std::uintmax_t maximumVocabularyBytes = 10'485'760;

    // The production engine: parakeet.h recogniser, folder CTC loader, locale from the environment.
    ParakeetEngine();
    explicit ParakeetEngine(Dependencies dependencies);
    ~ParakeetEngine() override;

    void load(const std::string& path, const std::optional<std::string>& vocabularyModelPath,
              bool preloadVocabulary) override;
    void unload() override;
    void prepareVocabulary(bool active) override;
    // The copy with its second of silence, and the recogniser's need for it.
    MemoryNeed recordingNeed(std::uint64_t sampleCount) const override;
    std::optional<ModelMemoryNeed> memoryNeed() const override;
    MemoryNeed unusedWorkingMemory() const override;
    EngineResult transcribe(const std::vector<float>& samples, const std::optional<std::string>& language,
                            const std::vector<std::string>& vocabulary,
                            const std::shared_ptr<Cancellation>& cancellation) override;

    // The folder that holds the five model entries: `folder` itself or its first
    // "parakeet-tdt-" entry that has them; every entry must resolve inside `folder`.
    static std::filesystem::path modelDirectory(const std::filesystem::path& folder);
    // The token map of the folder's "parakeet_vocab.json".
    static std::map<std::int64_t, std::string> tokens(const std::filesystem::path& modelFolder);

    bool loaded() const;
    ParakeetVocabularyBooster& vocabularyBooster() { return *vocabularyBooster_; }

private:
    EngineResult decode(const std::vector<float>& samples, const std::optional<std::string>& language,
                        const std::vector<std::string>& vocabulary, std::stop_token stop);

    Dependencies dependencies_;
    mutable std::mutex mutex_;
    std::unique_ptr<TransducerRecognizer> recognizer_;
    std::unique_ptr<ParakeetVocabularyBooster> vocabularyBooster_;
};

// The user's preferred languages as this system's locale environment lists them
// (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG), as language identifiers such as "sr-Latn-RS".
std::vector<std::string> environmentPreferredLanguages();

}  // namespace norvel2
