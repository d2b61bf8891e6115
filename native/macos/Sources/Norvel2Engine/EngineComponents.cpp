/*
 * Supplies component variants that refuse all work, factories that return them as shared pointers,
 * and the default set built from the real engines. The unavailable Parakeet and Sibilo loads throw
 * modelLoadFailed and their transcriptions throw modelUnavailable, while unload and vocabulary
 * preparation do nothing. The unavailable voice-activity component answers with
 * unavailableOutcome.
 */
#include "Norvel2Engine/EngineComponents.h"

#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Parakeet/ParakeetEngine.h"
#include "Norvel2Engine/Sibilo/SibiloEngine.h"
#include "Norvel2Engine/VoiceActivity/VoiceActivityTrimmer.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"

namespace norvel2 {

namespace {

class UnavailableVoiceActivity final : public VoiceActivityComponent {
public:
    // Cancellation is checked first, so a cancelled call throws CancellationError instead of
    // writing the unavailable diagnostic.
    Outcome process(std::span<const float>, const std::shared_ptr<Cancellation>& cancellation) override {
        if (cancellation && cancellation->isCancelled()) throw CancellationError();
        return unavailableOutcome();
    }
    void unload() override {}
};

class UnavailableParakeet final : public ParakeetComponent {
public:
    void load(const std::string&, const std::optional<std::string>&, bool) override {
        throw EngineError(EngineError::modelLoadFailed);
    }
    void unload() override {}
    void prepareVocabulary(bool) override {}
    EngineResult transcribe(const std::vector<float>&, const std::optional<std::string>&,
                            const std::vector<std::string>&, const std::shared_ptr<Cancellation>&) override {
        throw EngineError(EngineError::modelUnavailable);
    }
};

class UnavailableSibilo final : public SibiloComponent {
public:
    void load(const std::string&, const std::filesystem::path&) override {
        throw EngineError(EngineError::modelLoadFailed);
    }
    // Never loaded and without a tokenizer, so callers get a null tokenizer.
    bool loaded() const override { return false; }
    void unload() override {}
    std::shared_ptr<const SibiloTokenizer> tokenizer() const override { return nullptr; }
    SibiloRecognition recognizeWhisper(const std::vector<float>&, const SibiloDecodeRequest&,
                                       const std::shared_ptr<Cancellation>&) override {
        throw EngineError(EngineError::modelUnavailable);
    }
};

}  // namespace

// Writes VAD_UNAVAILABLE on every call and returns an outcome with no value and its flag set to
// true.
VoiceActivityComponent::Outcome VoiceActivityComponent::unavailableOutcome() {
    writeDiagnosticLine("VAD_UNAVAILABLE");
    return Outcome{std::nullopt, true};
}

std::shared_ptr<VoiceActivityComponent> makeUnavailableVoiceActivity() {
    return std::make_shared<UnavailableVoiceActivity>();
}

std::shared_ptr<ParakeetComponent> makeUnavailableParakeet() { return std::make_shared<UnavailableParakeet>(); }

std::shared_ptr<SibiloComponent> makeUnavailableSibilo() { return std::make_shared<UnavailableSibilo>(); }

// Voice-activity models are looked up in the profile's vad-models directory; the Parakeet and
// Sibilo engines are built with no arguments.
EngineComponents makeDefaultEngineComponents(const std::filesystem::path& profile) {
    EngineComponents components;
    // One line per engine: each engine's own construction replaces its stand-in here.
    components.voiceActivity = std::make_shared<VoiceActivityTrimmer>(profile / "vad-models");
    components.parakeet = std::make_shared<ParakeetEngine>();
    components.sibilo = std::make_shared<SibiloEngine>();
    (void)profile;
    return components;
}

}  // namespace norvel2
