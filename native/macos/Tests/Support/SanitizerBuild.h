#pragma once

namespace norvel2::test {

// Sanitizer builds run many times slower; the few tests whose bounds depend on speed read this.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitizerBuild = true;
#else
inline constexpr bool sanitizerBuild = false;
#endif

}  // namespace norvel2::test
