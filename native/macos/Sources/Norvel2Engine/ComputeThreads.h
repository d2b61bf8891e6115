#pragma once

// How many threads each speech library computes with, in one place. The counts start from the
// processors this process may use (usableProcessorCount), not the machine's: a process held to
// two processors that starts eight compute threads only makes them wait on each other.

namespace norvel2 {

// The whisperCpp engine's decode, for `processorCount` usable processors: two stay free for the
// rest of the system, at least 1 and at most 8.
int decodingThreadCount(unsigned processorCount);

// The Sibilo pipeline's and the Parakeet recogniser's decodes: `requested` when it is positive,
// otherwise up to four of the processors this process may use.
int computeThreadCount(int requested);

// The voice-activity network's: one. The network is tiny and runs one 512-sample window at a
// time; more threads only add synchronisation, and on a busy machine ggml's waiting workers make
// it far slower.
inline constexpr int voiceActivityThreadCount = 1;

}  // namespace norvel2
