/*
 * Runs the inference helper's side of the contract: run reads frames from input, decodes them and
 * hands them to handle, and every reply goes through one frame writer. Model loads, unloads,
 * vocabulary preparation, transcriptions and transcription-cancel acks are queued on the service's
 * own work queue, and text processing runs on the global queue. Both keep cancellable entries in
 * tables guarded by stateLock_. While a clock anchor exists, the parent watch sends heartbeats;
 * once the owner is gone it ends the helper. Shutdown and a lost parent call cancelAll and ask the
 * exit path for an orderly end, whose step before the output closes also cancels, unloads the
 * engines and acknowledges a stored shutdown, except on internalFailure.
 */
#include "Norvel2Inference/InferenceService.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string_view>
#include <utility>

#include "Norvel2Contract/Acknowledgement.h"
#include "Norvel2Contract/ContractValidation.h"
#include "Norvel2Contract/DrainingLoop.h"
#include "Norvel2Contract/FrameReader.h"
#include "Norvel2Engine/Audio/AudioReader.h"
#include "Norvel2Engine/AwaitInference.h"
#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/Registry/EngineRegistry.h"
#include "Norvel2Engine/Text/AppleTextProcessor.h"
#include "Norvel2Host/ExitStatus.h"
#include "Norvel2Host/FrameOutput.h"
#include "Norvel2Inference/InferenceArguments.h"
#include "Norvel2Platform/Audio/SpeechSampleRate.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Dispatch/GlobalQueue.h"
#include "Norvel2Platform/LanguageModel/SystemLanguageModel.h"

namespace norvel2 {

namespace {

// Caps the session table and the text task table alike; a request that would make a 65th live
// entry is refused as sessionUnavailable.
constexpr std::size_t tableLimit = 64;

// What the helper can do; the same in every run.
Schema helloRecord() {
    // Fixed capabilities with nothing per run; start sends this as the first frame after the watch
    // begins.
    Schema hello;
    hello.platform = contract::Platform::darwin;
    hello.microphone = "unavailable";
    hello.paste = false;
    hello.hotkey = false;
    hello.engines = {contract::InferenceEngine::whisperCpp, contract::InferenceEngine::sibilo,
                     contract::InferenceEngine::parakeet};
    hello.vad = true;
    return hello;
}

// How a job was taken by its queue. A queue that cannot have a thread for the job (or no memory
// to hold it) throws; that is noted here, and the caller answers the request itself.
enum class Queued { yes, stopped, noThread };

// A queue that declines the job returns stopped, with nothing reported. One that throws has its
// failure reported under the request name and returns noThread. Each caller answers the request
// itself in both cases.
Queued queueJob(TaskQueue& queue, std::string_view request, Task job) {
    try {
        return queue.async(std::move(job)) ? Queued::yes : Queued::stopped;
    } catch (...) {
        reportCaughtError(request, std::current_exception());
        return Queued::noThread;
    }
}

// loadModel sends this twice: progress 0 with loading before the load, and progress 1 with ready
// after it succeeds.
Schema modelProgressRecord(const std::string& modelID, double progress, contract::State state) {
    Schema record;
    record.modelID = modelID;
    record.progress = progress;
    record.state = state;
    return record;
}

}  // namespace

Schema transcriptionPayload(const std::string& sessionID, const EngineResult& result, std::size_t samples,
                            uint64_t startedNS, uint64_t nowNS) {
    Schema record;
    record.sessionID = sessionID;
    record.text = result.text;
    // Audio length is samples over the speech rate, so at 16000 samples per second, 32000 samples
    // give 2000 ms. Inference time is zero if the clock reads earlier than the start, and
    // nanoseconds are divided by a million.
    record.durations = Durations{
        .audioMS = static_cast<double>(samples) * (1000.0 / static_cast<double>(speechSampleRate)),
        .inferenceMS = static_cast<double>(nowNS >= startedNS ? nowNS - startedNS : 0) / 1'000'000.0,
    };
    // A missing, NaN or infinite confidence is left out; a finite one is clamped, so 1.3 is sent
    // as 1 and -0.2 as 0.
    if (result.confidence && std::isfinite(*result.confidence)) {
        record.confidence = std::clamp(static_cast<double>(*result.confidence), 0.0, 1.0);
    }
    // No warnings means the field is omitted, not sent as an empty list.
    if (!result.warnings.empty()) record.warnings = result.warnings;
    return record;
}

EngineKind engineKind(contract::InferenceEngine engine) {
    switch (engine) {
        case contract::InferenceEngine::whisperCpp:
            return EngineKind::whisperCpp;
        case contract::InferenceEngine::sibilo:
            return EngineKind::sibilo;
        case contract::InferenceEngine::parakeet:
            return EngineKind::parakeet;
    }
    // Reached only for a value outside the enumerators; a load that meets it reports
    // modelLoadFailed like any other load error.
    throw EngineError(EngineError::modelUnavailable);
}

std::shared_ptr<InferenceService> InferenceService::make(Options options) {
    // Wrapped in a shared_ptr at once, so weak_from_this and the weak pointers below are valid for
    // the wiring that follows.
    auto service = std::shared_ptr<InferenceService>(new InferenceService(std::move(options)));
    std::weak_ptr<InferenceService> weak = service;
    // The step holds only a weak pointer, so the exit path does not keep the service alive, and a
    // service already gone is skipped.
    service->exitPath_->addStepBeforeOutputCloses([weak](const ExitPath::Ending& ending) {
        // A main process that cannot be written to hears nothing more; the end is at once.
        if (ending.status == ExitStatus::internalFailure) return;
        if (auto self = weak.lock()) self->release();
    });
    // The service owns the shared requests, so they may call back into it directly.
    service->commonRequests_ = std::make_unique<CommonRequests>(
        service->clock_, [self = service.get()](const ClockAnchor& anchor) { self->applyClock(anchor); },
        service->weak_from_this());
    // Last: an end closes and drains only a writer whose owner is whole.
    service->exitPath_->setOutput(service->writer_.get());
    return service;
}

// Each absent option falls back to a default: the system clock, the exit path's queue for timers,
// a registry on the profile folder, and the system language model. writer_ and timerQueue_ read
// exitPath_ and clock_, so those members must be declared before them.
InferenceService::InferenceService(Options options)
    : directory_(std::move(options.directory)),
      mainProcessID_(options.mainProcessID),
      clock_(options.clock ? std::move(options.clock) : systemClock()),
      exitPath_(std::move(options.exitPath)),
      timerQueue_(options.timerQueue ? *options.timerQueue : exitPath_->queue()),
      writer_(makeFrameWriter(options.output, "FRAME_WRITE_FAILED", exitPath_, clock_, std::move(options.instanceID))),
      processIsAlive_(std::move(options.processIsAlive)),
      work_("Norvel2.inference", clock_),
      registry_(options.registry ? std::move(options.registry)
                                 : std::make_shared<EngineRegistry>(profileFolder(directory_))),
      languageModel_(options.languageModel ? std::move(options.languageModel) : systemLanguageModel()) {}

// Stops ticks from starting on a service being destroyed; the ticks also hold it only weakly.
InferenceService::~InferenceService() {
    if (watch_) watch_->cancel();
}

void InferenceService::send(MessageType type, Schema payload, const std::optional<std::string>& requestID) {
    writer_->send(type, std::move(payload), requestID);
}

void InferenceService::fail(InferenceErrorKind kind, const std::optional<std::string>& requestID) {
    send(MessageType::error, errorRecord(inferenceWireError(kind)), requestID);
}

void InferenceService::sendResult(MessageType type, const Schema& payload, const std::optional<std::string>& requestID,
                                  InferenceErrorKind otherwise) {
    // A payload the writer rejects is replaced by an Error of the given kind, so the request still
    // gets exactly one reply.
    if (!writer_->sendIfValid(type, payload, requestID)) fail(otherwise, requestID);
}

void InferenceService::start() {
    // The watch refers to the service weakly, so a tick after the service is gone does nothing.
    watch_ = watchOwner(timerQueue_, mainProcessID_, processIsAlive_, weak_from_this(), &InferenceService::tick,
                        &InferenceService::mainProcessGone);
    watch_->start();
    send(MessageType::hello, helloRecord(), std::nullopt);
    try {
        // A work thread that cannot be made is only reported and the helper goes on; requests that
        // need the work queue then rely on queueJob's noThread answer.
        work_.startThread();
    } catch (...) {
        reportCaughtError("start", std::current_exception());
    }
}

void InferenceService::run(int input) {
    // Frames are bounded by the contract's maximum frame size.
    FrameReader reader(input, static_cast<int64_t>(ContractValidation::maximumFrameBytes));
    try {
        drainingLoop([&] { return reader.read(); },
                     [&](std::string frame) {
                         std::optional<ContractMessage> message;
                         try {
                             // Out of memory is rethrown so the outer handler ends the helper with
                             // internalFailure; any other decode error only skips this one frame
                             // after a diagnostic line.
                             message = ContractMessage::fromData(frame);
                         } catch (const std::bad_alloc&) {
                             throw;  // no bad frame: see below
                         } catch (...) {
                             writeDiagnosticLine("INVALID_FRAME");
                             return LoopStep::next;
                         }
                         {
                             std::lock_guard lock(stateLock_);
                             // Once closing_ is set, the loop stops taking requests, so nothing
                             // new starts during the end.
                             if (closing_) return LoopStep::stop;
                         }
                         handle(*message);
                         return LoopStep::next;
                     });
    } catch (const std::bad_alloc&) {
        // No memory to read or decode a frame with is no broken input: the helper can no
        // longer hear its main process, and ends as on any failure of its own.
        reportCaughtError("input", std::current_exception());
        // Asks for the end and then waits on it, so run goes no further while the end runs.
        exitPath_->exit(ExitStatus::internalFailure);
        exitPath_->waitForEnd();
    } catch (...) {
        writeDiagnosticLine("INVALID_FRAME");
        // Any other failure of the read loop counts as broken input and ends with invalidInput.
        exitPath_->exit(ExitStatus::invalidInput);
        exitPath_->waitForEnd();
    }
    // End of input, or a stop because closing_ was set, ends the helper as orderly.
    exitPath_->exit(ExitStatus::orderly);
    exitPath_->waitForEnd();
}

// Runs as the exit step: cancels and marks closing, unloads the engines through the work queue,
// and only then acknowledges a shutdown, if one was asked.
void InferenceService::release() {
    cancelAll();
    unloadEngines();
    // The outer optional says whether a shutdown came; the inner one is its request id, which may
    // itself be absent.
    std::optional<std::optional<std::string>> shutdown;
    {
        std::lock_guard lock(stateLock_);
        shutdown = shutdownRequest_;
    }
    if (shutdown) send(MessageType::ack, ackRecord(MessageType::shutdown), *shutdown);
}

void InferenceService::unloadEngines() {
    try {
        // work_.sync makes the unload wait its turn on the work queue. Failures inside the job and
        // failures of the queue call are both only reported, so release always goes on to the ack.
        work_.sync([this] {
            try {
                awaitInference([this] { registry_->unload(); });
            } catch (...) {
                reportCaughtError("unload", std::current_exception());
            }
        });
    } catch (...) {
        reportCaughtError("unload", std::current_exception());
    }
}

void InferenceService::handle(const ContractMessage& message) {
    // A message addressed to another helper instance is dropped without a reply.
    if (message.helperInstanceID != instanceID()) return;
    const auto& requestID = message.requestID;
    try {
        // Every message type has its case, so a type nobody handles does not compile.
        switch (message.messageType) {
            case MessageType::clockSync:
            case MessageType::clockSyncApply:
            case MessageType::ping:
            case MessageType::queryReady:
                // Answered by CommonRequests, which was given applyClock to set the anchor that
                // tick needs.
                commonRequests_->answer(message);
                return;
            case MessageType::queryTextProcessing: {
                Schema availability;
                // Answered at once on the input thread, not through a queue.
                availability.available = AppleTextProcessor::available(*languageModel_);
                send(MessageType::textProcessingAvailability, std::move(availability), requestID);
                return;
            }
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
            case MessageType::ack:
            case MessageType::activateWindow:
            case MessageType::browserAccess:
            case MessageType::browserContentCaptured:
            case MessageType::browserURLCaptured:
            case MessageType::cancelCapture:
            case MessageType::cancelContextNames:
            case MessageType::cancelPaste:
            case MessageType::captureBlock:
            case MessageType::captureBrowserContent:
            case MessageType::captureBrowserURL:
            case MessageType::captureFailed:
            case MessageType::captureKeepAlive:
            case MessageType::captureScreenText:
            case MessageType::captureScreenshot:
            case MessageType::captureStarted:
            case MessageType::captureTarget:
            case MessageType::checkStaleKeys:
            case MessageType::clockSyncReply:
            case MessageType::collectGarbage:
            case MessageType::contextNamesExtracted:
            case MessageType::copyText:
            case MessageType::correctionFieldRead:
            case MessageType::dictatedTextVerification:
            case MessageType::error:
            case MessageType::extractContextNames:
            case MessageType::garbageCollected:
            case MessageType::getBrowserAccess:
            case MessageType::getKeyNames:
            case MessageType::getOutputVolume:
            case MessageType::getPermissions:
            case MessageType::getSystemHotkeys:
            case MessageType::heartbeat:
            case MessageType::hello:
            case MessageType::helperState:
            case MessageType::isReady:
            case MessageType::keyEvent:
            case MessageType::keyNames:
            case MessageType::micSituation:
            case MessageType::modelProgress:
            case MessageType::outputVolume:
            case MessageType::pasteBlocked:
            case MessageType::pasteOutcome:
            case MessageType::pasteText:
            case MessageType::permissions:
            case MessageType::prepareCapture:
            case MessageType::readCorrectionField:
            case MessageType::releaseTarget:
            case MessageType::requestPermissions:
            case MessageType::screenTextCaptured:
            case MessageType::screenshotCaptured:
            case MessageType::setBrowserAccess:
            case MessageType::setOutputVolume:
            case MessageType::staleKeys:
            case MessageType::startCapture:
            case MessageType::stopCapture:
            case MessageType::systemHotkeys:
            case MessageType::targetCaptured:
            case MessageType::textProcessingAvailability:
            case MessageType::textProcessingResult:
            case MessageType::transcriptionResult:
            case MessageType::updateDictationState:
            case MessageType::updateHotkeyConfig:
                // Every other type, the helper's own reply types included, gets UNKNOWN_COMMAND
                // under the message's request id.
                fail(InferenceErrorKind::unknownCommand, requestID);
                return;
        }
    } catch (...) {
        // A request that could not be taken on (no memory for it) must not end the input loop;
        // the main process sees no reply, as for a request it cannot act on.
        writeDiagnosticLine("INFERENCE_REQUEST_DROPPED");
    }
}

// Stored under stateLock_, where tick reads it to turn local uptime into main-process time.
void InferenceService::applyClock(const ClockAnchor& anchor) {
    std::lock_guard lock(stateLock_);
    anchor_ = anchor;
}

// The watch calls this on every tick once the owner is gone; repeated calls cancel again and ask
// for the same end.
void InferenceService::mainProcessGone() {
    cancelAll();
    exitPath_->exit(ExitStatus::orderly);
}

// Sends no heartbeat while closing, before any anchor is applied, or when the anchor gives no main
// time for the current uptime. The timestamp goes out as a decimal string.
void InferenceService::tick() {
    std::optional<ClockAnchor> anchor;
    {
        std::lock_guard lock(stateLock_);
        if (closing_) return;
        anchor = anchor_;
    }
    if (!anchor) return;
    const auto value = anchor->mainTime(clock_->uptimeNanoseconds());
    if (!value) return;
    Schema heartbeat;
    heartbeat.timestamp = std::to_string(*value);
    send(MessageType::heartbeat, std::move(heartbeat), std::nullopt);
}

void InferenceService::cancelAll() {
    std::lock_guard lock(stateLock_);
    closing_ = true;
    // closing_ is set under the same lock as the cancels, so no session or text task is admitted
    // after them. Entries stay until their own jobs remove them.
    for (auto& [id, cancellation] : sessions_) cancellation->cancel();
    for (auto& [id, task] : textTasks_) task->cancel();
}

// Model requests ---------------------------------------------------------------------------

void InferenceService::loadModel(const ContractMessage& message) {
    const auto& payload = message.payload;
    // A request without a model id or path gets no reply at all.
    if (!payload.modelID || !payload.path) return;
    auto self = shared_from_this();
    // The job copies the message and holds the service strongly, so both outlive the input loop's
    // call.
    const Queued queued = queueJob(work_, "LoadModel", [self, message] {
        const auto& payload = message.payload;
        const std::string modelID = *payload.modelID;
        self->send(MessageType::modelProgress, modelProgressRecord(modelID, 0, contract::State::loading),
                   message.requestID);
        try {
            // The hotwords flag, false when absent, becomes the registry load's last argument.
            const bool preload = payload.hotwords.value_or(false);
            awaitInference([&] {
                // A request without an engine still drops the loaded model, as a load of any kind does.
                if (!payload.engine) {
                    self->registry_->unload();
                    throw EngineError(EngineError::modelUnavailable);
                }
                self->registry_->load(engineKind(*payload.engine), *payload.path, payload.vocabularyModelPath, preload);
            });
        } catch (...) {
            // Because the work is modelLoad, every failure here, cancellation included, answers
            // MODEL_LOAD_FAILED and skips the ready progress.
            self->fail(inferenceErrorKind(std::current_exception(), InferenceWork::modelLoad), message.requestID);
            return;
        }
        self->send(MessageType::modelProgress, modelProgressRecord(modelID, 1, contract::State::ready),
                   message.requestID);
    });
    // A load that cannot run has failed, and the loaded model stays as it was.
    if (queued == Queued::noThread) fail(InferenceErrorKind::modelLoadFailed, message.requestID);
}

void InferenceService::unloadModel(const ContractMessage& message) {
    auto self = shared_from_this();
    const Queued queued = queueJob(work_, "UnloadModel", [self, requestID = message.requestID] {
        try {
            awaitInference([&] { self->registry_->unload(); });
        } catch (...) {
            reportCaughtError("unload", std::current_exception());
        }
        // Acknowledged whether or not the unload threw; a failure is only reported.
        self->send(MessageType::ack, ackRecord(MessageType::unloadModel), requestID);
    });
    // As an unload that fails: noted, and acknowledged.
    if (queued == Queued::noThread) send(MessageType::ack, ackRecord(MessageType::unloadModel), message.requestID);
}

void InferenceService::prepareVocabulary(const ContractMessage& message) {
    // Only an on or off flag reaches the registry: true when a non-empty vocabulary came, false
    // when it is absent or empty.
    const bool active = message.payload.vocabulary && !message.payload.vocabulary->empty();
    auto self = shared_from_this();
    const Queued queued = queueJob(work_, "PrepareVocabulary", [self, active, requestID = message.requestID] {
        try {
            awaitInference([&] { self->registry_->prepareVocabulary(active); });
        } catch (...) {
            reportCaughtError("prepareVocabulary", std::current_exception());
        }
        self->send(MessageType::ack, ackRecord(MessageType::prepareVocabulary), requestID);
    });
    // As a preparation that fails: noted, and acknowledged.
    if (queued == Queued::noThread) {
        send(MessageType::ack, ackRecord(MessageType::prepareVocabulary), message.requestID);
    }
}

// Transcriptions ---------------------------------------------------------------------------

void InferenceService::transcribe(const ContractMessage& message) {
    const auto& payload = message.payload;
    // A request without a session id or audio path gets no reply.
    if (!payload.sessionID || !payload.audioPath) return;
    const std::string sessionID = *payload.sessionID;
    auto cancellation = std::make_shared<Cancellation>();
    {
        std::unique_lock lock(stateLock_);
        // Refused when closing, when this session id is already live, or when 64 sessions are
        // live. The lock is released before the reply is written.
        if (closing_ || sessions_.count(sessionID) != 0 || sessions_.size() >= tableLimit) {
            lock.unlock();
            fail(InferenceErrorKind::sessionUnavailable, message.requestID);
            return;
        }
        // The entry exists before the job is queued, so a cancel that arrives while the job waits
        // still reaches it.
        sessions_.emplace(sessionID, cancellation);
    }
    auto self = shared_from_this();
    const Queued queued = queueJob(work_, "Transcribe", [self, sessionID, cancellation, message] {
        self->runTranscription(sessionID, cancellation, message);
    });
    // A stopped queue answers cancelled and frees the session id for reuse.
    if (queued == Queued::stopped) {
        fail(InferenceErrorKind::cancelled, message.requestID);
        std::lock_guard lock(stateLock_);
        sessions_.erase(sessionID);
    } else if (queued == Queued::noThread) {
        // Nothing of the job stays: the same session id is admitted again.
        {
            std::lock_guard lock(stateLock_);
            sessions_.erase(sessionID);
        }
        fail(InferenceErrorKind::transcriptionFailed, message.requestID);
    }
}

void InferenceService::runTranscription(const std::string& sessionID, const std::shared_ptr<Cancellation>& cancellation,
                                        const ContractMessage& request) {
    const auto& payload = request.payload;
    const auto& requestID = request.requestID;
    // A session cancelled while still queued is answered as cancelled without opening the audio.
    if (cancellation->isCancelled()) {
        fail(InferenceErrorKind::cancelled, requestID);
    } else {
        const uint64_t started = clock_->uptimeNanoseconds();
        try {
            const std::string& audioPath = *payload.audioPath;
            // The audio must sit in a folder named exactly as the session: /x/s1/a.wav passes for
            // session s1, while /x/s2/a.wav is invalidAudio and answers TRANSCRIPTION_FAILED.
            if (std::filesystem::path(audioPath).parent_path().filename().string() != sessionID) {
                throw EngineError(EngineError::invalidAudio);
            }
            const bool vadEnabled = payload.vadEnabled.value_or(false);
            // The check is given the helper's folder and the session's cancellation, so a cancel
            // can stop it before any samples are read.
            const CheckedRecording recording = checkRecording(audioPath, directory_, cancellation.get());
            // Weighed before a sample is converted: a recording that cannot fit is refused here,
            // where the helper still has the memory to answer.
            awaitInference([&] { registry_->admitRecording(recording.sampleCount()); });
            // Samples are converted only after the registry has admitted their count.
            const std::vector<float> samples = recording.samples(cancellation.get());
            const std::vector<std::string> vocabulary = payload.vocabulary.value_or(std::vector<std::string>{});
            EngineResult result = awaitInference(
                [&] { return registry_->transcribe(samples, payload.language, vocabulary, vadEnabled, cancellation); });
            // A cancel that arrives during transcription still wins over a finished result.
            if (cancellation->isCancelled()) {
                fail(InferenceErrorKind::cancelled, requestID);
            } else {
                sendResult(
                    MessageType::transcriptionResult,
                    transcriptionPayload(sessionID, result, samples.size(), started, clock_->uptimeNanoseconds()),
                    requestID, InferenceErrorKind::transcriptionFailed);
            }
        } catch (...) {
            // Read as transcription work: cancellation answers CANCELLED, an engine's noSpeech
            // answers NO_SPEECH, anything else answers TRANSCRIPTION_FAILED.
            fail(inferenceErrorKind(std::current_exception(), InferenceWork::transcription), requestID);
        }
    }
    std::lock_guard lock(stateLock_);
    // Reached on every path, so once the reply is sent the same session id can be used again.
    sessions_.erase(sessionID);
}

void InferenceService::cancelTranscription(const ContractMessage& message) {
    if (!message.payload.sessionID) return;
    {
        std::lock_guard lock(stateLock_);
        auto found = sessions_.find(*message.payload.sessionID);
        // An unknown or finished session is no error; the ack comes either way.
        if (found != sessions_.end()) found->second->cancel();
    }
    auto self = shared_from_this();
    // Queued rather than sent at once, so the ack takes its turn behind jobs already on the work
    // queue.
    const Queued queued = queueJob(work_, "CancelTranscription", [self, requestID = message.requestID] {
        self->send(MessageType::ack, ackRecord(MessageType::cancelTranscription), requestID);
    });
    // No work thread: no job waits on the queue to answer first.
    if (queued == Queued::noThread) {
        send(MessageType::ack, ackRecord(MessageType::cancelTranscription), message.requestID);
    }
}

// Text processing --------------------------------------------------------------------------

void InferenceService::processText(const ContractMessage& message) {
    const auto& payload = message.payload;
    // A request without a session id, text or system prompt gets no reply.
    if (!payload.sessionID || !payload.text || !payload.systemPrompt) return;
    const std::string sessionID = *payload.sessionID;
    // The lock is held through the check, the insert, queueJob and any removal, so a job that
    // starts early waits for the outcome.
    std::unique_lock lock(stateLock_);
    if (closing_ || textTasks_.count(sessionID) != 0 || textTasks_.size() >= tableLimit) {
        lock.unlock();
        fail(InferenceErrorKind::sessionUnavailable, message.requestID);
        return;
    }
    auto task = std::make_shared<Cancellation>();
    auto self = shared_from_this();
    // Inserted before the lock is released, so the job's own removal always comes later.
    textTasks_.emplace(sessionID, task);
    // Runs on the global queue, not on work_, so text tasks do not wait behind model work or
    // transcriptions.
    const Queued queued = queueJob(GlobalQueue::shared(), "ProcessText", [self, sessionID, task, message] {
        {
            // A job whose admission failed was answered then: should its queue still run
            // it later, it finds another entry or none, and does nothing.
            std::lock_guard lock(self->stateLock_);
            const auto found = self->textTasks_.find(sessionID);
            // Compared by pointer: an entry added later under the same session id belongs to
            // another request, and this job leaves it alone.
            if (found == self->textTasks_.end() || found->second != task) return;
        }
        self->runTextJob(sessionID, task, message);
    });
    // A stopped queue and a missing thread both answer TEXT_PROCESSING_FAILED.
    if (queued != Queued::yes) {
        // Removed before the lock is released, so a job run despite the failure finds no entry.
        textTasks_.erase(sessionID);
        lock.unlock();
        fail(InferenceErrorKind::textProcessingFailed, message.requestID);
    }
}

void InferenceService::runTextJob(const std::string& sessionID, const std::shared_ptr<Cancellation>& task,
                                  const ContractMessage& request) {
    const auto& requestID = request.requestID;
    try {
        std::string text =
            AppleTextProcessor::process(*languageModel_, *request.payload.text, *request.payload.systemPrompt, *task);
        // The cancel check and the reply happen under stateLock_, which every cancel also takes,
        // so no cancel can fall between them.
        std::lock_guard lock(stateLock_);
        if (task->isCancelled()) {
            fail(InferenceErrorKind::cancelled, requestID);
        } else {
            Schema processed;
            processed.sessionID = sessionID;
            processed.text = std::move(text);
            sendResult(MessageType::textProcessingResult, processed, requestID,
                       InferenceErrorKind::textProcessingFailed);
        }
    } catch (...) {
        // A text processor error answers TEXT_PROCESSING_UNAVAILABLE, a cancellation answers
        // CANCELLED, and anything else answers TEXT_PROCESSING_FAILED.
        fail(inferenceErrorKind(std::current_exception(), InferenceWork::textProcessing), requestID);
    }
    std::lock_guard lock(stateLock_);
    // Removed only after the reply, so a second request for this session is refused until then.
    textTasks_.erase(sessionID);
}

void InferenceService::cancelTextProcessing(const ContractMessage& message) {
    if (!message.payload.sessionID) return;
    {
        std::lock_guard lock(stateLock_);
        auto found = textTasks_.find(*message.payload.sessionID);
        if (found != textTasks_.end()) found->second->cancel();
    }
    // Sent at once and not queued, whether or not a task matched.
    send(MessageType::ack, ackRecord(MessageType::cancelTextProcessing), message.requestID);
}

// Shutdown ---------------------------------------------------------------------------------

void InferenceService::shutdown(const ContractMessage& message) {
    // Cancels and marks closing before the end is asked for, so the input loop stops at the next
    // frame.
    cancelAll();
    {
        std::lock_guard lock(stateLock_);
        // Stored so that release acknowledges the shutdown with this request id only after the
        // engines are unloaded.
        shutdownRequest_ = message.requestID;
    }
    exitPath_->exit(ExitStatus::orderly);
}

}  // namespace norvel2
