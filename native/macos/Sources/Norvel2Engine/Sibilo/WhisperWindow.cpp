/*
 * Splits a decode's segments into per-window pieces and cleans a window's text on demand;
 * recognizeWhisper retries the empty pieces alone.
 */
#include "Norvel2Engine/Sibilo/WhisperWindow.h"

#include "Norvel2Engine/Sibilo/WhisperText.h"

#include <algorithm>

namespace norvel2 {

std::string WhisperWindow::text() const { return WhisperText::clean({rawText}); }

std::vector<WhisperWindow> WhisperWindow::split(const std::vector<WhisperSegment>& segments, std::int64_t count,
                                                std::int64_t windowSamples) {
    std::vector<std::vector<const WhisperSegment*>> groups;
    for (const auto& segment : segments) {
        // Only adjacent segments with equal seek are grouped; a seek that recurs later starts a
        // new window.
        if (groups.empty() || groups.back().front()->seek != segment.seek) groups.emplace_back();
        groups.back().push_back(&segment);
    }

    std::vector<WhisperWindow> windows;
    windows.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const std::int64_t start = groups[i].front()->seek;
        const std::int64_t next = i + 1 < groups.size() ? groups[i + 1].front()->seek : count;
        // E.g. 1,000,000 samples, 480,000-sample windows, seeks 0 and 300,000: the first window
        // ends at 300,000, the second at 780,000.
        const std::int64_t end = std::min({count, start + windowSamples, next});

        WhisperWindow window;
        // max keeps the range from inverting when a seek lies past the end of the samples.
        window.samples = SampleRange{start, std::max(start, end)};
        for (const WhisperSegment* segment : groups[i]) {
            window.rawText += segment->text;
            window.tokenLogProbs.insert(window.tokenLogProbs.end(), segment->tokenLogProbs.begin(),
                                        segment->tokenLogProbs.end());
            window.compressionRatio = std::max(window.compressionRatio, segment->compressionRatio);
        }
        windows.push_back(std::move(window));
    }
    return windows;
}

}  // namespace norvel2
