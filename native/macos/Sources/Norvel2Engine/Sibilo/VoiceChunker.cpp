/*
 * Splits audio into chunks of at most a given length by cutting inside silences that a frame
 * classifier finds. The default classifier marks a frame as voice when its RMS amplitude reaches a
 * fixed threshold. chunkAll classifies one stretch of maxChunkLength samples at a time, cuts it,
 * and starts the next stretch at the cut.
 */
#include "Norvel2Engine/Sibilo/VoiceChunker.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace norvel2 {

EnergyFrameClassifier::EnergyFrameClassifier(std::int64_t frameSamples, float energyThreshold)
    : frameSamples_(frameSamples), energyThreshold_(energyThreshold) {
    if (frameSamples_ <= 0) throw std::invalid_argument("voice frames need a positive length");
}

std::vector<bool> EnergyFrameClassifier::voiceActivity(std::span<const float> samples) const {
    std::vector<bool> active;
    // One flag per full frame plus one for a partial last frame.
    active.reserve(samples.size() / static_cast<std::size_t>(frameSamples_) + 1);
    for (std::size_t start = 0; start < samples.size(); start += static_cast<std::size_t>(frameSamples_)) {
        const std::size_t end = std::min(samples.size(), start + static_cast<std::size_t>(frameSamples_));
        double sum = 0;
        for (std::size_t i = start; i < end; ++i) {
            // A non-finite sample counts as loud rather than poisoning the sum.
            const double value = std::isfinite(samples[i]) ? samples[i] : 1.0;
            sum += value * value;
        }
        // A partial last frame is averaged over its own length. Example: a frame whose samples are
        // all 0.01 has RMS 0.01, below the default 0.02, so it is silent.
        const double rms = std::sqrt(sum / static_cast<double>(end - start));
        active.push_back(rms >= energyThreshold_);
    }
    return active;
}

VoiceChunker::VoiceChunker(std::int64_t windowPadding, std::shared_ptr<const VoiceFrameClassifier> classifier)
    : windowPadding_(std::max<std::int64_t>(0, windowPadding)),
      classifier_(classifier ? std::move(classifier) : std::make_shared<EnergyFrameClassifier>()) {}

std::vector<SampleRange> VoiceChunker::chunkAll(std::span<const float> samples, std::int64_t maxChunkLength,
                                                const DecodingOptions&) const {
    if (maxChunkLength <= 0) throw std::invalid_argument("chunks need a positive length");
    const auto count = static_cast<std::int64_t>(samples.size());
    const std::int64_t frame = classifier_->frameSamples();

    std::vector<SampleRange> chunks;
    std::int64_t start = 0;
    // Once the remaining audio fits in one chunk the loop ends and that audio becomes the last
    // chunk.
    while (count - start > maxChunkLength) {
        const std::int64_t stretchEnd = start + maxChunkLength;
        const auto activity = classifier_->voiceActivity(
            samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(maxChunkLength)));

        // The longest run of silent frames whose middle lies past the window pad; the later
        // one wins a tie, so chunks stay long.
        std::int64_t bestCut = stretchEnd;
        // bestCut starts at the stretch end, so a stretch with no qualifying silence is cut hard
        // there, giving a chunk of exactly maxChunkLength.
        std::int64_t bestLength = 0;
        std::size_t i = 0;
        while (i < activity.size()) {
            if (activity[i]) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < activity.size() && !activity[j]) ++j;
            const std::int64_t runStart = start + static_cast<std::int64_t>(i) * frame;
            // A run reaching the stretch's last frame is clamped to the stretch end when
            // maxChunkLength is not a whole number of frames.
            const std::int64_t runEnd = std::min(stretchEnd, start + static_cast<std::int64_t>(j) * frame);
            const std::int64_t cut = runStart + (runEnd - runStart) / 2;
            // cut > start keeps every chunk non-empty when the pad is zero. Example: frames of
            // 100, pad 300, a stretch at 0 with silent runs over 200–400 and 600–900; cuts 300 and
            // 750 both qualify, the longer run wins, giving chunk [0, 750).
            if (cut - start >= windowPadding_ && cut > start && runEnd - runStart >= bestLength) {
                bestLength = runEnd - runStart;
                bestCut = cut;
            }
            i = j;
        }
        chunks.push_back({start, bestCut});
        start = bestCut;
    }
    // Empty audio still yields one empty range [0, 0).
    if (start < count || chunks.empty()) chunks.push_back({start, count});
    return chunks;
}

}  // namespace norvel2
