/*
 * Trims silence from a recording. process() holds the lock while removeSilence() runs, sorts any
 * exception into cancelled, no-speech or model failure, and then rethrows or returns the
 * unavailable outcome after releasing the lock. removeSilence() builds the model through the
 * factory when it is first needed and scores fixed-size chunks. It hands the per-chunk results to
 * segmentSpeech and keeps only the sample ranges of the segments that come back. Only a model
 * failure discards the model, so the next call rebuilds it.
 */
#include "Norvel2Engine/VoiceActivity/VoiceActivityTrimmer.h"

#include <algorithm>
#include <exception>
#include <span>
#include <string>

#include "Norvel2Engine/EngineError.h"
#include "Norvel2Engine/VoiceActivity/SpeechSamples.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"

namespace norvel2 {

namespace {

void throwIfCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

enum class Failure { cancelled, noSpeech, model };

}  // namespace

VoiceActivityTrimmer::VoiceActivityTrimmer(std::filesystem::path directory, SpeechProbabilityModelFactory factory)
    : directory_(std::move(directory)), factory_(std::move(factory)), segmentation_() {}

void VoiceActivityTrimmer::unload() {
    std::lock_guard guard(lock_);
    model_.reset();
}

MemoryNeed VoiceActivityTrimmer::detectorNeed() const {
    std::lock_guard guard(lock_);
    return model_ ? MemoryNeed{} : SileroVadModel::memoryNeed;
}

VoiceActivityComponent::Outcome VoiceActivityTrimmer::process(std::span<const float> samples,
                                                              const std::shared_ptr<Cancellation>& cancellation) {
    const std::stop_token stop = stopTokenOf(cancellation);

    std::optional<std::vector<float>> kept;
    Failure failure = Failure::model;
    bool succeeded = false;
    {
        std::lock_guard guard(lock_);
        try {
            kept = removeSilence(samples, stop);
            succeeded = true;
        } catch (const CancellationError&) {
            failure = Failure::cancelled;
        } catch (const EngineError& error) {
            failure = error.code() == EngineError::noSpeech ? Failure::noSpeech : Failure::model;
        } catch (const std::exception&) {
            failure = Failure::model;
        }
        // A cancelled or speech-free recording leaves a working model loaded, while after any
        // other failure the next call gets a fresh model from the factory.
        if (!succeeded && failure == Failure::model) model_.reset();
    }

    if (succeeded) {
        // A cancel that arrives after the last poll inside removeSilence still overrides a
        // successful trim.
        if (stop.stop_requested()) throw CancellationError();
        return Outcome{std::move(kept), false};
    }
    // A cancelled transcription stays cancelled even when the model failed meanwhile.
    if (stop.stop_requested() || failure == Failure::cancelled) throw CancellationError();
    // Reached only for failures that were not cancelled: no speech is rethrown, and anything else
    // yields the unavailable outcome.
    if (failure == Failure::noSpeech) throw EngineError(EngineError::noSpeech);
    return unavailableOutcome();
}

std::optional<std::vector<float>> VoiceActivityTrimmer::removeSilence(std::span<const float> samples,
                                                                      const std::stop_token& stop) {
    const std::size_t count = samples.size();
    throwIfCancelled(stop);
    if (!model_) {
        // Built lazily under the lock, and a factory that yields nothing is turned into a thrown
        // error rather than leaving model_ null.
        model_ = factory_(SpeechProbabilityModelSettings{}, directory_);
        if (!model_) throw VoiceActivityError("no speech probability model");
    }
    throwIfCancelled(stop);

    // Every recording starts from a fresh stream state.
    model_->resetStream();
    std::vector<SpeechChunkResult> results;
    // One result per chunk, and the +1 covers a short final chunk: with a chunk size of 512, 1000
    // samples give chunks of 512 and 488.
    results.reserve(count / kVadChunkSize + 1);
    for (std::size_t start = 0; start < count; start += kVadChunkSize) {
        throwIfCancelled(stop);
        // The final chunk is clamped to the samples that remain, so it can be shorter than
        // kVadChunkSize.
        const std::span<const float> chunk = samples.subspan(start, std::min(kVadChunkSize, count - start));
        const float probability = model_->processChunk(chunk);
        results.push_back({probability, probability >= kVadSpeechThreshold});
        // Logged once per recording, after the first chunk is scored.
        if (start == 0) writeDiagnosticLine("VAD_CHUNK_PROCESSED");
    }

    throwIfCancelled(stop);
    const std::vector<SpeechSegment> segments = segmentSpeech(results, count, segmentation_);
    throwIfCancelled(stop);

    std::vector<std::span<const float>> chunks;
    chunks.reserve(segments.size());
    for (const SpeechSegment& segment : segments) {
        const auto [first, last] = SpeechSamples::sampleRange(segment, count);
        chunks.push_back(samples.subspan(first, last - first));
    }
    std::optional<std::vector<float>> kept = SpeechSamples::keepSpeech(samples, chunks);
    // With no kept vector the whole recording is kept, so the diagnostic reports the full count as
    // kept.
    const std::size_t keptCount = kept ? kept->size() : count;
    writeDiagnosticLine("VAD_SAMPLES:" + std::to_string(count) + ":" + std::to_string(keptCount));
    return kept;
}

}  // namespace norvel2
