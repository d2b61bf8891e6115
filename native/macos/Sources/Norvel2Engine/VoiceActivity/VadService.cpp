/*
 * Trims silence from a recording. Under the service lock, it creates the detector if needed and
 * runs it chunk by chunk from a fresh stream state. It then segments the probabilities and joins
 * the speech spans. process() sorts the result into success, cancellation, no speech or detector
 * failure. Only a detector failure drops the detector and reports the trimming unavailable; the
 * stop token is checked between every step and every chunk.
 */
#include "Norvel2Engine/VoiceActivity/VadService.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <span>
#include <string>

#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/VoiceActivity/SileroVoiceDetector.h"
#include "Norvel2Engine/VoiceActivity/VadAudio.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"

namespace norvel2 {

namespace {

void throwIfCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

enum class Failure { cancelled, noSpeech, detector };

}  // namespace

std::unique_ptr<StreamingVoiceDetector> VadService::makeDefaultVoiceDetector(const VadDetectorSettings& settings,
                                                                             const std::filesystem::path& directory) {
    return makeSileroVoiceDetector(settings, directory);
}

// segmentation_ is value-initialised, so it takes the config's defaults and never changes
// afterwards.
VadService::VadService(std::filesystem::path directory, StreamingVoiceDetectorFactory factory)
    : directory_(std::move(directory)), factory_(std::move(factory)), segmentation_() {}

void VadService::unload() {
    std::lock_guard guard(lock_);
    detector_.reset();
}

VoiceActivityComponent::Outcome VadService::process(std::span<const float> samples,
                                                    const std::shared_ptr<Cancellation>& cancellation) {
    const std::stop_token stop = stopTokenOf(cancellation);

    std::optional<std::vector<float>> kept;
    // Starting from detector means any exception not classified otherwise counts as a detector
    // failure.
    Failure failure = Failure::detector;
    bool succeeded = false;
    {
        std::lock_guard guard(lock_);
        try {
            kept = removeSilence(samples, stop);
            succeeded = true;
        } catch (const CancellationError&) {
            failure = Failure::cancelled;
        } catch (const EngineError& error) {
            failure = error.code() == EngineError::noSpeech ? Failure::noSpeech : Failure::detector;
        } catch (const std::exception&) {
            failure = Failure::detector;
        }
        // The detector is dropped while the lock is still held, so the next call builds a new one
        // from the model folder. Cancellation and no speech keep the existing detector.
        if (!succeeded && failure == Failure::detector) detector_.reset();
    }

    if (succeeded) {
        // A stop requested after the trimming finished still cancels, so a cancelled transcription
        // never receives a result.
        if (stop.stop_requested()) throw CancellationError();
        return Outcome{std::move(kept), false};
    }
    // A cancelled transcription stays cancelled even when the detector failed meanwhile.
    if (stop.stop_requested() || failure == Failure::cancelled) throw CancellationError();
    if (failure == Failure::noSpeech) throw EngineError(EngineError::noSpeech);
    writeDiagnosticLine("VAD_UNAVAILABLE");
    return Outcome{std::nullopt, true};
}

std::optional<std::vector<float>> VadService::removeSilence(std::span<const float> samples,
                                                            const std::stop_token& stop) {
    const std::size_t count = samples.size();
    throwIfCancelled(stop);
    if (!detector_) {
        // A null from the factory is treated as a detector failure, just like a throw.
        detector_ = factory_(VadDetectorSettings{}, directory_);
        if (!detector_) throw VoiceDetectorError("no voice detector");
    }
    throwIfCancelled(stop);

    // Every recording starts from a fresh stream state.
    detector_->resetStream();
    std::vector<VadChunkResult> results;
    // Reserves one result per started chunk: count / 4096 rounded up, which the +1 covers.
    results.reserve(count / kVadChunkSize + 1);
    for (std::size_t start = 0; start < count; start += kVadChunkSize) {
        throwIfCancelled(stop);
        // The last chunk is shorter when count is not a multiple of 4096. An empty recording runs
        // no chunk at all.
        const std::span<const float> chunk = samples.subspan(start, std::min(kVadChunkSize, count - start));
        const auto before = std::chrono::steady_clock::now();
        const float probability = detector_->processChunk(chunk);
        const auto after = std::chrono::steady_clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count();
        // Each result records the chunk's processing time in seconds. The diagnostic line is
        // written only for the first chunk.
        results.push_back({probability, probability >= kVadSpeechThreshold, static_cast<double>(elapsed) / 1e9});
        if (start == 0) writeDiagnosticLine("VAD_CHUNK_PROCESSED");
    }

    throwIfCancelled(stop);
    const std::vector<VadSpeechSegment> segments = segmentSpeech(results, count, segmentation_);
    throwIfCancelled(stop);

    std::vector<std::span<const float>> chunks;
    chunks.reserve(segments.size());
    for (const VadSpeechSegment& segment : segments) {
        const auto [first, last] = VadAudio::sampleRange(segment, count);
        chunks.push_back(samples.subspan(first, last - first));
    }
    std::optional<std::vector<float>> kept = VadAudio::keepSpeech(samples, chunks);
    // When nothing is cut, the diagnostic reports the whole count as kept.
    const std::size_t keptCount = kept ? kept->size() : count;
    writeDiagnosticLine("VAD_SAMPLES:" + std::to_string(count) + ":" + std::to_string(keptCount));
    return kept;
}

}  // namespace norvel2
