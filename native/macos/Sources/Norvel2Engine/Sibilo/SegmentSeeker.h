#pragma once

#include "Norvel2Engine/EngineComponents.h"
#include "Norvel2Engine/Sibilo/DecodingOptions.h"
#include "Norvel2Engine/Sibilo/WhisperSegment.h"
#include "Norvel2Platform/Audio/SpeechSampleRate.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace norvel2 {

// What the decoder produced for one window; segment seeks are not yet set.
struct WindowDecoding {
    std::vector<WhisperSegment> segments;
    // How many samples of the window the decoder consumed.
    std::int64_t decodedSamples = 0;
};

struct SeekQuery {
    const WindowDecoding& decoding;
    const DecodingOptions& options;
    std::size_t allSegmentsCount = 0;
    std::int64_t currentSeek = 0;
    std::int64_t segmentSize = 0;
    int sampleRate = static_cast<int>(speechSampleRate);
    std::int32_t timeToken = 0;
    std::int32_t specialToken = 0;
    const SibiloTokenizer* tokenizer = nullptr;
};

struct SeekAnswer {
    std::int64_t seek = 0;
    std::vector<WhisperSegment> segments;
};

// The pipeline's step after each decoded window: where to continue and which segments the
// window yields.
class SegmentSeeker {
public:
    virtual ~SegmentSeeker() = default;
    virtual SeekAnswer findSeekPointAndSegments(const SeekQuery& query) = 0;
    virtual std::vector<WhisperSegment> addWordTimestamps(std::vector<WhisperSegment> segments,
                                                          const DecodingOptions& options) = 0;
};

// The pipeline's own seeker: the window is consumed as far as the decoder got.
class DefaultSegmentSeeker final : public SegmentSeeker {
public:
    SeekAnswer findSeekPointAndSegments(const SeekQuery& query) override;
    std::vector<WhisperSegment> addWordTimestamps(std::vector<WhisperSegment> segments,
                                                  const DecodingOptions& options) override;
};

// Guarantees progress: a seek that does not move forward becomes current seek + one window,
// so decoding never loops on the same audio.
class ProgressingSegmentSeeker final : public SegmentSeeker {
public:
    explicit ProgressingSegmentSeeker(std::shared_ptr<SegmentSeeker> seeker);

    SeekAnswer findSeekPointAndSegments(const SeekQuery& query) override;
    std::vector<WhisperSegment> addWordTimestamps(std::vector<WhisperSegment> segments,
                                                  const DecodingOptions& options) override;

    const std::shared_ptr<SegmentSeeker>& seeker() const { return seeker_; }

private:
    std::shared_ptr<SegmentSeeker> seeker_;
};

}  // namespace norvel2
