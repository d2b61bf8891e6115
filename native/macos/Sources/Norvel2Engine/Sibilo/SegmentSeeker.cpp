/*
 * Provides a default seeker that advances by exactly what one decode consumed, and a wrapper that
 * delegates to another seeker but makes every step move the seek point forward.
 */
#include "Norvel2Engine/Sibilo/SegmentSeeker.h"

#include <stdexcept>

namespace norvel2 {

SeekAnswer DefaultSegmentSeeker::findSeekPointAndSegments(const SeekQuery& query) {
    SeekAnswer answer;
    answer.seek = query.currentSeek + query.decoding.decodedSamples;
    answer.segments = query.decoding.segments;
    // Every segment is stamped with the seek point of the window it came from, taken before the
    // advance.
    for (auto& segment : answer.segments) segment.seek = query.currentSeek;
    return answer;
}

std::vector<WhisperSegment> DefaultSegmentSeeker::addWordTimestamps(std::vector<WhisperSegment> segments,
                                                                    const DecodingOptions&) {
    return segments;
}

ProgressingSegmentSeeker::ProgressingSegmentSeeker(std::shared_ptr<SegmentSeeker> seeker) : seeker_(std::move(seeker)) {
    // The wrapper forwards every call, so it refuses a null seeker when it is built rather than
    // failing later.
    if (!seeker_) throw std::invalid_argument("a segment seeker to wrap is required");
}

SeekAnswer ProgressingSegmentSeeker::findSeekPointAndSegments(const SeekQuery& query) {
    SeekAnswer answer = seeker_->findSeekPointAndSegments(query);
    // An answer that stays put or moves back is replaced by one a whole window on: currentSeek
    // 1000 with segmentSize 3000 gives 4000, so repeated calls always move on.
    if (answer.seek <= query.currentSeek) answer.seek = query.currentSeek + query.segmentSize;
    return answer;
}

std::vector<WhisperSegment> ProgressingSegmentSeeker::addWordTimestamps(std::vector<WhisperSegment> segments,
                                                                        const DecodingOptions& options) {
    return seeker_->addWordTimestamps(std::move(segments), options);
}

}  // namespace norvel2
