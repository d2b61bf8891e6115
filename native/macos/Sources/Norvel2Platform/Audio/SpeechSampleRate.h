#pragma once

#include <cstdint>

namespace norvel2 {

// Every recording, every capture and every engine's input: 16 kHz mono samples. Durations in
// samples are written as multiples of it.
inline constexpr std::int64_t speechSampleRate = 16'000;
// Sample times step by this much: the rate divides a second exactly.
inline constexpr std::uint64_t nanosecondsPerSample = 1'000'000'000 / speechSampleRate;  // 62,500
static_assert(1'000'000'000 % speechSampleRate == 0);

}  // namespace norvel2
