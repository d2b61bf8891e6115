#pragma once

// What a helper's standard streams may hold, checked whole in tests. Standard error: diagnostic
// lines, each a code in capitals (digits and underscores allowed) optionally followed by ':' and
// text without control characters, each ended by a line feed. Standard output: frames, one JSON
// object with a message type a line. Nothing else: no stray byte, no frame among the lines.

#include <optional>
#include <string>

namespace norvel2::test {

// The first line of `text` that is not a whole diagnostic line, its bytes escaped so that a
// control character shows ("\x01"); none when every line is one.
std::optional<std::string> firstStrayLine(const std::string& text);

// The first line of `output` that is not a whole frame (escaped the same way); none when every
// line is one.
std::optional<std::string> firstLineThatIsNoFrame(const std::string& output);

}  // namespace norvel2::test
