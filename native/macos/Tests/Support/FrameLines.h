#pragma once

// Frames (one JSON value a line) as a helper's output carries them, read back in tests.

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace norvel2::test {

// The first whole line of `buffer` as a frame, taken out of it; none while no line feed has
// arrived.
std::optional<nlohmann::json> takeFrame(std::string& buffer);

// The next frame read from `fd`, with what was read but not yet taken kept in `buffer`; none
// when nothing whole arrives within `timeout` or the descriptor ends.
std::optional<nlohmann::json> nextFrame(int fd, std::string& buffer,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace norvel2::test
