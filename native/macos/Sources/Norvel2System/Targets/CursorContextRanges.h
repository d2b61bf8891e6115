#pragma once

#include <cstdint>
#include <optional>

namespace norvel2 {

// A range of a field's text in UTF-16 units, as the accessibility interface counts them.
struct TextRange {
    int64_t location = 0;
    int64_t length = 0;

    friend bool operator==(const TextRange&, const TextRange&) = default;
};

// The windows of text read around the cursor: up to 8192 units ending where the selection
// starts, and up to 8192 units starting where it ends (none when it ends at the text's end).
struct CursorContextRanges {
    static constexpr int64_t windowUnits = 8192;

    TextRange before;
    std::optional<TextRange> after;

    // None for a selection that does not lie inside a text of `totalLength` units; never
    // overflows, whatever the platform reports.
    static std::optional<CursorContextRanges> make(TextRange selection, int64_t totalLength);
};

}  // namespace norvel2
