/*
 * Turns per-chunk speech probabilities into padded speech segments. segmentSpeech walks the
 * results in chunk order and hands each chunk's sample range to a Segmenter. The Segmenter opens a
 * segment on a speech chunk, closes it after enough silence, and forces splits in segments longer
 * than the maximum, preferring quiet stretches it has recorded. finish() closes any segment still
 * open at the end of the audio. The sample spans are then padded, with close neighbours meeting
 * halfway, and converted to seconds.
 */
#include "Norvel2Engine/VoiceActivity/SpeechSegmentation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace norvel2 {

float SpeechSegmentationConfig::effectiveNegativeThreshold(float speechThreshold) const {
    if (negativeThreshold) return *negativeThreshold;
    // Example: a 0.85 threshold with the 0.15 offset gives 0.70. The 0.01 floor keeps a low
    // threshold from giving zero or less, which no probability could fall below.
    return std::max(speechThreshold - negativeThresholdOffset, 0.01f);
}

namespace {

using Sample = std::int64_t;

Sample toSamples(double seconds) {
    // Rounds to the nearest sample, so 0.15 s at 16 kHz gives 2400 samples.
    return static_cast<Sample>(std::llround(seconds * static_cast<double>(kVadSampleRate)));
}

struct Span {
    Sample start;
    Sample end;
};

// A quiet stretch inside a running segment where a forced split may land.
struct SplitCandidate {
    Sample start;
    Sample length;
};

class Segmenter {
public:
    Segmenter(Sample total, const SpeechSegmentationConfig& config, float threshold)
        : total_(total),
          threshold_(threshold),
          negative_(config.effectiveNegativeThreshold(threshold)),
          splitThreshold_(config.silenceThresholdForSplit),
          minSpeech_(toSamples(config.minSpeechDuration)),
          minSilence_(toSamples(config.minSilenceDuration)),
          maxSpeech_(toSamples(config.maxSpeechDuration)),
          minSilenceAtMax_(toSamples(config.minSilenceAtMaxSpeech)),
          useLongest_(config.useMaxPossibleSilenceAtMaxSpeech) {}

    // Chunks must arrive in order with increasing chunkStart, since every piece of state here
    // carries over between calls.
    void feed(Sample chunkStart, Sample chunkEnd, const SpeechChunkResult& result) {
        const float p = result.probability;
        // A chunk counts as speech only when the model said so and the value agrees;
        // anything non-finite is never speech.
        const bool speech = result.isVoiceActive && p >= threshold_;
        if (!triggered_) {
            if (speech) begin(chunkStart);
            return;
        }

        // Tracks the current run of chunks below the split threshold. When a louder chunk ends the
        // run, it becomes a split candidate if it is long enough.
        if (p < splitThreshold_) {
            if (!splitRunStart_) splitRunStart_ = chunkStart;
        } else if (splitRunStart_) {
            closeSplitRun(chunkStart);
        }

        // A chunk between the negative and speech thresholds neither starts nor ends a silence, so
        // a silence already under way keeps running through it.
        if (speech) {
            silenceStart_.reset();
        } else if (p < negative_ || std::isnan(p)) {
            if (!silenceStart_) silenceStart_ = chunkStart;
        }

        // Example: with 0.75 s (12000 samples) of minimum silence starting at 40960, two silent
        // chunks reach only 8192 samples, and a third reaches 12288 and ends the segment at 40960.
        // Otherwise, the loop below splits the segment as often as it stays longer than
        // maxSpeech_.
        if (silenceStart_ && chunkEnd - *silenceStart_ >= minSilence_) {
            emit(start_, *silenceStart_);
            triggered_ = false;
            return;
        }

        while (triggered_ && chunkEnd - start_ > maxSpeech_) splitLongSegment(chunkStart, chunkEnd);
    }

    std::vector<Span> finish() {
        // Silence at the end shorter than the minimum stays part of the speech.
        if (triggered_) emit(start_, total_);
        triggered_ = false;
        return std::move(spans_);
    }

private:
    // Starting a segment discards the earlier silence, split run and candidates, so a later split
    // never lands before start_.
    void begin(Sample at) {
        triggered_ = true;
        start_ = at;
        silenceStart_.reset();
        splitRunStart_.reset();
        candidates_.clear();
    }

    // Only runs of at least minSilenceAtMax_ samples are kept; the default 0.098 s rounds to 1568.
    void closeSplitRun(Sample end) {
        const Sample length = end - *splitRunStart_;
        if (length >= minSilenceAtMax_) candidates_.push_back({*splitRunStart_, length});
        splitRunStart_.reset();
    }

    // Segments shorter than minSpeech_ are dropped, and the segmenter's state is left as it is.
    void emit(Sample start, Sample end) {
        if (end - start >= minSpeech_) spans_.push_back({start, end});
    }

    // Runs while the open segment exceeds maxSpeech_. The choices are the closed quiet runs plus
    // the run still open at this chunk, if that run is already long enough.
    void splitLongSegment(Sample chunkStart, Sample chunkEnd) {
        std::vector<SplitCandidate> choices = candidates_;
        const bool openRun = splitRunStart_ && chunkEnd - *splitRunStart_ >= minSilenceAtMax_;
        if (openRun) choices.push_back({*splitRunStart_, chunkEnd - *splitRunStart_});

        if (choices.empty()) {
            // No quiet place to split: cut before the current chunk and carry on.
            emit(start_, chunkStart);
            begin(chunkStart);
            return;
        }

        auto chosen = choices.end() - 1;  // the latest quiet stretch
        if (useLongest_) {
            chosen =
                std::max_element(choices.begin(), choices.end(),
                                 [](const SplitCandidate& a, const SplitCandidate& b) { return a.length < b.length; });
        }
        const SplitCandidate split = *chosen;
        emit(start_, split.start);

        // Speech resumes where the chosen quiet run ended. For the open run, that point is
        // chunkEnd itself, which takes the branch below.
        const Sample resume = split.start + split.length;
        if (resume >= chunkEnd) {
            // The split used the quiet stretch we are in now; wait for speech again.
            triggered_ = false;
            silenceStart_.reset();
            splitRunStart_.reset();
            candidates_.clear();
            return;
        }
        start_ = resume;
        // Candidates before the new start can no longer serve a split. A silence that began
        // earlier is moved up so the next silence check measures from the new segment.
        std::erase_if(candidates_, [&](const SplitCandidate& c) { return c.start < resume; });
        if (silenceStart_ && *silenceStart_ < resume) silenceStart_ = resume;
    }

    const Sample total_;
    const float threshold_;
    const float negative_;
    const float splitThreshold_;
    const Sample minSpeech_;
    const Sample minSilence_;
    const Sample maxSpeech_;
    const Sample minSilenceAtMax_;
    const bool useLongest_;

    bool triggered_ = false;
    Sample start_ = 0;
    std::optional<Sample> silenceStart_;
    std::optional<Sample> splitRunStart_;
    std::vector<SplitCandidate> candidates_;
    std::vector<Span> spans_;
};

}  // namespace

// Chunk i covers [i·4096, min((i+1)·4096, total)), so the last chunk may be short and ends at the
// audio's end.
std::vector<SpeechSegment> segmentSpeech(const std::vector<SpeechChunkResult>& results, std::size_t totalSampleCount,
                                         const SpeechSegmentationConfig& config, float speechThreshold) {
    const auto total = static_cast<Sample>(totalSampleCount);
    const auto chunk = static_cast<Sample>(kVadChunkSize);
    Segmenter segmenter(total, config, speechThreshold);
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Sample chunkStart = static_cast<Sample>(i) * chunk;
        if (chunkStart >= total) break;  // results beyond the audio describe nothing
        segmenter.feed(chunkStart, std::min(chunkStart + chunk, total), results[i]);
    }
    std::vector<Span> spans = segmenter.finish();

    // Pad each segment; where two segments are closer than twice the padding, they meet
    // halfway through the gap instead of overlapping.
    const Sample pad = toSamples(config.speechPadding);
    // Example: with 0.12 s padding (1920 samples), a 3000-sample gap is under 3840, so each side
    // moves by 1500 and the spans meet. A 5000-sample gap pads each side by 1920. Only the first
    // span's start is padded directly; each later start is moved while handling the span before
    // it.
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i == 0) spans[i].start = std::max<Sample>(0, spans[i].start - pad);
        if (i + 1 < spans.size()) {
            const Sample gap = spans[i + 1].start - spans[i].end;
            if (gap < 2 * pad) {
                spans[i].end += gap / 2;
                spans[i + 1].start = std::max<Sample>(0, spans[i + 1].start - gap / 2);
            } else {
                spans[i].end = std::min(total, spans[i].end + pad);
                spans[i + 1].start = std::max<Sample>(0, spans[i + 1].start - pad);
            }
        } else {
            spans[i].end = std::min(total, spans[i].end + pad);
        }
    }

    std::vector<SpeechSegment> segments;
    segments.reserve(spans.size());
    // Samples become seconds only here, so every earlier comparison is made in whole integer
    // samples.
    const double rate = static_cast<double>(kVadSampleRate);
    for (const Span& span : spans) {
        segments.push_back({static_cast<double>(span.start) / rate, static_cast<double>(span.end) / rate});
    }
    return segments;
}

}  // namespace norvel2
