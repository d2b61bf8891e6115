#include "Norvel2Inference/InferenceService.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "Norvel2Contract/DrainingLoop.h"
#include "Norvel2Contract/FrameReader.h"
#include "Norvel2Engine/Audio/AudioReader.h"
#include "Norvel2Engine/AwaitInference.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "Norvel2Engine/Text/AppleTextProcessor.h"
#include "Norvel2Inference/InferenceArguments.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/GlobalQueue.h"
#include "Norvel2Platform/LanguageModel/SystemLanguageModel.h"
#include "Norvel2Platform/Process/ProcessInfo.h"
#include "Norvel2Platform/Process/UUID.h"

namespace norvel2 {

namespace {

constexpr std::size_t maximumFrameBytes = 1'048'576;
constexpr std::size_t tableLimit = 64;
constexpr const char* errorMessage = "Lokale Erkennung fehlgeschlagen.";

nlohmann::json command(std::string_view name) { return {{"command", name}}; }

}  // namespace

nlohmann::json transcriptionPayload(const std::string& sessionID, const EngineResult& result, std::size_t samples,
                                    uint64_t startedNS, uint64_t nowNS) {
    nlohmann::json payload = {
        {"sessionId", sessionID},
        {"text", result.text},
        {"durations",
         {{"audioMs", static_cast<double>(samples) * 0.0625},
          {"inferenceMs", static_cast<double>(nowNS >= startedNS ? nowNS - startedNS : 0) / 1'000'000.0}}},
    };
    if (result.confidence && std::isfinite(*result.confidence)) {
        payload["confidence"] = std::clamp(static_cast<double>(*result.confidence), 0.0, 1.0);
    }
    if (!result.warnings.empty()) payload["warnings"] = result.warnings;
    return payload;
}

std::shared_ptr<InferenceService> InferenceService::make(Options options) {
    return std::shared_ptr<InferenceService>(new InferenceService(std::move(options)));
}

InferenceService::InferenceService(Options options)
    : directory_(std::move(options.directory)),
      mainProcessID_(options.mainProcessID),
      writer_(std::make_unique<FrameWriter>(options.output, makeUUIDString(), "FRAME_WRITE_FAILED")),
      work_("Norvel2.inference"),
      engine_(options.engine ? std::move(options.engine) : std::make_shared<EngineRegistry>(profileFolder(directory_))),
      languageModel_(options.languageModel ? std::move(options.languageModel) : systemLanguageModel()) {}

InferenceService::~InferenceService() {
    if (timer_) timer_->cancel();
}

void InferenceService::emit(MessageType type, nlohmann::json payload, const std::optional<std::string>& requestID) {
    writer_->emit(type, std::move(payload), requestID ? std::optional<std::string_view>(*requestID) : std::nullopt);
}

void InferenceService::emitError(const std::string& code, const std::optional<std::string>& requestID) {
    emit(MessageType::error, {{"code", code}, {"message", errorMessage}}, requestID);
}

void InferenceService::start() {
    emit(MessageType::hello,
         {{"platform", "darwin"},
          {"microphone", "unavailable"},
          {"paste", false},
          {"hotkey", false},
          {"engines", {"whisperCpp", "sibilo", "parakeet"}},
          {"vad", true}},
         std::nullopt);
    std::weak_ptr<InferenceService> weak = weak_from_this();
    timer_ = std::make_unique<RepeatingTimer>(GlobalQueue::shared(), std::chrono::seconds(1), [weak] {
        if (auto self = weak.lock()) self->tick();
    });
    timer_->start();
}

void InferenceService::run(int input) {
    FrameReader reader(input, static_cast<int64_t>(maximumFrameBytes));
    try {
        drainingLoop([&] { return reader.read(); },
                     [&](std::string frame) {
                         std::optional<ContractMessage> message;
                         try {
                             message = ContractMessage::fromData(frame);
                         } catch (...) {
                             writeDiagnosticLine("INVALID_FRAME");
                             return LoopStep::next;
                         }
                         {
                             std::lock_guard lock(stateLock_);
                             if (closing_) return LoopStep::stop;
                         }
                         handle(*message);
                         return LoopStep::next;
                     });
    } catch (...) {
        writeDiagnosticLine("INVALID_FRAME");
        cancelAll();
        unloadEngines();
        finish(78);
    }
    cancelAll();
    unloadEngines();
    finish(0);
}

void InferenceService::unloadEngines() {
    try {
        work_.sync([this] {
            try {
                awaitInference([this] { engine_->unload(); });
            } catch (...) {}
        });
    } catch (...) {}
}

void InferenceService::finish(int status) {
    writer_->exitProcess(status);
    std::_Exit(status);  // only reached when the writer's exit hook returned
}

void InferenceService::handle(const ContractMessage& message) {
    if (message.helperInstanceID != instanceID()) return;
    const auto& payload = message.payload;
    const auto& requestID = message.requestID;
    try {
        switch (message.messageType) {
            case MessageType::clockSync:
                if (!payload.t0) return;
                emit(MessageType::clockSyncReply,
                     {{"t0", *payload.t0}, {"peerNs", std::to_string(uptimeNanoseconds())}}, requestID);
                return;
            case MessageType::clockSyncApply:
                applyClock(message);
                return;
            case MessageType::ping:
                if (!payload.sequence) return;
                emit(MessageType::ping, {{"sequence", *payload.sequence}}, requestID);
                return;
            case MessageType::queryReady:
                emit(MessageType::isReady, {{"ready", true}}, requestID);
                return;
            case MessageType::queryTextProcessing:
                emit(MessageType::textProcessingAvailability,
                     {{"available", AppleTextProcessor::available(*languageModel_)}}, requestID);
                return;
            case MessageType::loadModel:
                loadModel(message);
                return;
            case MessageType::unloadModel:
                unloadModel(message);
                return;
            case MessageType::prepareVocabulary:
                prepareVocabulary(message);
                return;
            case MessageType::transcribe:
                transcribe(message);
                return;
            case MessageType::cancelTranscription:
                cancelTranscription(message);
                return;
            case MessageType::processText:
                processText(message);
                return;
            case MessageType::cancelTextProcessing:
                cancelTextProcessing(message);
                return;
            case MessageType::shutdown:
                shutdown(message);
                return;
            default:
                emitError("UNKNOWN_COMMAND", requestID);
                return;
        }
    } catch (...) {
        // A request that could not be taken on (no memory, a stopped queue) must not end the
        // input loop; the main process sees no reply, as for a request it cannot act on.
    }
}

void InferenceService::applyClock(const ContractMessage& message) {
    const auto& payload = message.payload;
    if (!payload.mainNS || !payload.peerNS) return;
    uint64_t mainNS = 0;
    uint64_t peerNS = 0;
    try {
        mainNS = std::stoull(*payload.mainNS);
        peerNS = std::stoull(*payload.peerNS);
    } catch (...) {
        return;
    }
    {
        std::lock_guard lock(stateLock_);
        anchor_ = std::make_pair(mainNS, peerNS);
    }
    emit(MessageType::ack, command("ClockSyncApply"), message.requestID);
}

void InferenceService::tick() {
    if (!processIsAlive(mainProcessID_)) {
        cancelAll();
        auto self = shared_from_this();
        work_.async([self] {
            try {
                awaitInference([self] { self->engine_->unload(); });
            } catch (...) {}
            self->finish(0);
        });
        return;
    }
    std::optional<std::pair<uint64_t, uint64_t>> anchor;
    {
        std::lock_guard lock(stateLock_);
        if (closing_) return;
        anchor = anchor_;
    }
    if (!anchor) return;
    const auto value = mainClockTime(anchor->first, anchor->second, uptimeNanoseconds());
    if (!value) return;
    emit(MessageType::heartbeat, {{"timestamp", std::to_string(*value)}}, std::nullopt);
}

void InferenceService::cancelAll() {
    std::lock_guard lock(stateLock_);
    closing_ = true;
    for (auto& [id, cancellation] : sessions_) cancellation->cancel();
    for (auto& [id, task] : textTasks_) task->cancel();
}

// Model requests ---------------------------------------------------------------------------

void InferenceService::loadModel(const ContractMessage& message) {
    const auto& payload = message.payload;
    if (!payload.modelID || !payload.path) return;
    auto self = shared_from_this();
    work_.async([self, message] {
        const auto& payload = message.payload;
        const std::string modelID = *payload.modelID;
        self->emit(MessageType::modelProgress, {{"modelId", modelID}, {"progress", 0}, {"state", "loading"}},
                   message.requestID);
        try {
            const std::string kind = payload.engine ? std::string(rawValue(*payload.engine)) : std::string();
            const bool preload = payload.hotwords.value_or(false);
            awaitInference([&] { self->engine_->load(kind, *payload.path, payload.vocabularyModelPath, preload); });
        } catch (...) {
            self->emitError("MODEL_LOAD_FAILED", message.requestID);
            return;
        }
        self->emit(MessageType::modelProgress, {{"modelId", modelID}, {"progress", 1}, {"state", "ready"}},
                   message.requestID);
    });
}

void InferenceService::unloadModel(const ContractMessage& message) {
    auto self = shared_from_this();
    work_.async([self, requestID = message.requestID] {
        try {
            awaitInference([&] { self->engine_->unload(); });
        } catch (...) {}
        self->emit(MessageType::ack, command("UnloadModel"), requestID);
    });
}

void InferenceService::prepareVocabulary(const ContractMessage& message) {
    const bool active = message.payload.vocabulary && !message.payload.vocabulary->empty();
    auto self = shared_from_this();
    work_.async([self, active, requestID = message.requestID] {
        try {
            awaitInference([&] { self->engine_->prepareVocabulary(active); });
        } catch (...) {}
        self->emit(MessageType::ack, command("PrepareVocabulary"), requestID);
    });
}

// Transcriptions ---------------------------------------------------------------------------

void InferenceService::transcribe(const ContractMessage& message) {
    const auto& payload = message.payload;
    if (!payload.sessionID || !payload.audioPath) return;
    const std::string sessionID = *payload.sessionID;
    auto cancellation = std::make_shared<Cancellation>();
    {
        std::unique_lock lock(stateLock_);
        if (closing_ || sessions_.count(sessionID) != 0 || sessions_.size() >= tableLimit) {
            lock.unlock();
            emitError("SESSION_UNAVAILABLE", message.requestID);
            return;
        }
        sessions_.emplace(sessionID, cancellation);
    }
    auto self = shared_from_this();
    const bool queued = work_.async(
        [self, sessionID, cancellation, message] { self->runTranscription(sessionID, cancellation, message); });
    if (!queued) {
        emitError("CANCELLED", message.requestID);
        std::lock_guard lock(stateLock_);
        sessions_.erase(sessionID);
    }
}

void InferenceService::runTranscription(const std::string& sessionID, const std::shared_ptr<Cancellation>& cancellation,
                                        const ContractMessage& request) {
    const auto& payload = request.payload;
    const auto& requestID = request.requestID;
    if (cancellation->cancelled()) {
        emitError("CANCELLED", requestID);
    } else {
        const uint64_t started = uptimeNanoseconds();
        try {
            const std::string& audioPath = *payload.audioPath;
            if (std::filesystem::path(audioPath).parent_path().filename().string() != sessionID) {
                throw EngineError(EngineError::invalidAudio);
            }
            const std::vector<float> samples = readAudio(audioPath, directory_, cancellation.get());
            const std::vector<std::string> vocabulary = payload.vocabulary.value_or(std::vector<std::string>{});
            const bool vadEnabled = payload.vadEnabled.value_or(false);
            EngineResult result = awaitInference(
                [&] { return engine_->transcribe(samples, payload.language, vocabulary, vadEnabled, cancellation); });
            if (cancellation->cancelled()) {
                emitError("CANCELLED", requestID);
            } else {
                auto body = transcriptionPayload(sessionID, result, samples.size(), started, uptimeNanoseconds());
                // A result the contract cannot carry (an over-long text, too many warnings) fails
                // this transcription only, instead of ending the helper with the queue behind it.
                const std::optional<std::string_view> id =
                    requestID ? std::optional<std::string_view>(*requestID) : std::nullopt;
                if (!writer_->emitIfValid(MessageType::transcriptionResult, std::move(body), id)) {
                    emitError("TRANSCRIPTION_FAILED", requestID);
                }
            }
        } catch (const EngineError& error) {
            emitError(error.code() == EngineError::noSpeech ? "NO_SPEECH" : "TRANSCRIPTION_FAILED", requestID);
        } catch (const CancellationError&) {
            emitError("CANCELLED", requestID);
        } catch (...) {
            emitError("TRANSCRIPTION_FAILED", requestID);
        }
    }
    std::lock_guard lock(stateLock_);
    sessions_.erase(sessionID);
}

void InferenceService::cancelTranscription(const ContractMessage& message) {
    if (!message.payload.sessionID) return;
    {
        std::lock_guard lock(stateLock_);
        auto found = sessions_.find(*message.payload.sessionID);
        if (found != sessions_.end()) found->second->cancel();
    }
    auto self = shared_from_this();
    work_.async([self, requestID = message.requestID] {
        self->emit(MessageType::ack, command("CancelTranscription"), requestID);
    });
}

// Text processing --------------------------------------------------------------------------

void InferenceService::processText(const ContractMessage& message) {
    const auto& payload = message.payload;
    if (!payload.sessionID || !payload.text || !payload.systemPrompt) return;
    const std::string sessionID = *payload.sessionID;
    std::unique_lock lock(stateLock_);
    if (closing_ || textTasks_.count(sessionID) != 0 || textTasks_.size() >= tableLimit) {
        lock.unlock();
        emitError("SESSION_UNAVAILABLE", message.requestID);
        return;
    }
    auto task = std::make_shared<Cancellation>();
    auto self = shared_from_this();
    // Inserted before the lock is released, so the job's own removal always comes later.
    textTasks_.emplace(sessionID, task);
    GlobalQueue::shared().async([self, sessionID, task, message] { self->runTextJob(sessionID, task, message); });
}

void InferenceService::runTextJob(const std::string& sessionID, const std::shared_ptr<Cancellation>& task,
                                  const ContractMessage& request) {
    const auto& requestID = request.requestID;
    try {
        std::string text =
            AppleTextProcessor::process(*languageModel_, *request.payload.text, *request.payload.systemPrompt, *task);
        std::lock_guard lock(stateLock_);
        if (task->cancelled()) {
            emitError("CANCELLED", requestID);
        } else {
            const std::optional<std::string_view> id =
                requestID ? std::optional<std::string_view>(*requestID) : std::nullopt;
            if (!writer_->emitIfValid(MessageType::textProcessingResult,
                                      {{"sessionId", sessionID}, {"text", std::move(text)}}, id)) {
                emitError("TEXT_PROCESSING_FAILED", requestID);
            }
        }
    } catch (const CancellationError&) {
        emitError("CANCELLED", requestID);
    } catch (const AppleTextError&) {
        emitError("TEXT_PROCESSING_UNAVAILABLE", requestID);
    } catch (...) {
        emitError("TEXT_PROCESSING_FAILED", requestID);
    }
    std::lock_guard lock(stateLock_);
    textTasks_.erase(sessionID);
}

void InferenceService::cancelTextProcessing(const ContractMessage& message) {
    if (!message.payload.sessionID) return;
    {
        std::lock_guard lock(stateLock_);
        auto found = textTasks_.find(*message.payload.sessionID);
        if (found != textTasks_.end()) found->second->cancel();
    }
    emit(MessageType::ack, command("CancelTextProcessing"), message.requestID);
}

// Shutdown ---------------------------------------------------------------------------------

void InferenceService::shutdown(const ContractMessage& message) {
    cancelAll();
    auto self = shared_from_this();
    work_.async([self, requestID = message.requestID] {
        try {
            awaitInference([&] { self->engine_->unload(); });
        } catch (...) {}
        self->emit(MessageType::ack, command("Shutdown"), requestID);
        self->finish(0);
    });
}

}  // namespace norvel2
