#pragma once

#include <cstdint>

namespace norvel2 {

// Every recording, every capture and every engine's input: 16 kHz mono samples. Durations in
// samples are written as multiples of it.
inline constexpr std::int64_t speechSampleRate = 16'000;

}  // namespace norvel2
