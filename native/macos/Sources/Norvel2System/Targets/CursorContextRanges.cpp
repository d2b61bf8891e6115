#include "Norvel2System/Targets/CursorContextRanges.h"

#include <algorithm>

namespace norvel2 {

std::optional<CursorContextRanges> CursorContextRanges::make(TextRange selection, int64_t totalLength) {
    const int64_t location = selection.location;
    const int64_t length = selection.length;
    // Written so that no sum can overflow: location <= total makes total - location safe.
    if (totalLength < 0 || location < 0 || length < 0 || location > totalLength || totalLength - location < length) {
        return std::nullopt;
    }
    CursorContextRanges ranges;
    const int64_t beforeLength = std::min(location, windowUnits);
    ranges.before = {location - beforeLength, beforeLength};
    const int64_t end = location + length;
    if (end < totalLength) ranges.after = TextRange{end, std::min(totalLength - end, windowUnits)};
    return ranges;
}

}  // namespace norvel2
