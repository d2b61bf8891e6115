#pragma once

// How far a worked-out memory need may lie above what the work was measured to take, beyond a
// quarter of it: the few fixed allowances of a need (a decode's tables, a detector, threads)
// round up what a small piece of work takes.

#include <cstdint>

namespace norvel2::test {

inline constexpr std::uint64_t needMargin = 8 << 20;

// growth <= need <= 1.25 * growth + needMargin
inline bool needFitsGrowth(std::uint64_t need, std::uint64_t growth) {
    return growth <= need && need <= growth + growth / 4 + needMargin;
}

}  // namespace norvel2::test
