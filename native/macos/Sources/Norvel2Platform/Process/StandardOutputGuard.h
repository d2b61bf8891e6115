#pragma once

namespace norvel2 {

// Keeps standard output for frames: the first call duplicates fd 1 into a private descriptor
// (close-on-exec) and points fd 1 at standard error, so a stray print from any library lands
// on standard error instead of corrupting the frame stream. Returns the private descriptor
// (the same one on every call); throws std::system_error when the descriptors cannot be set up.
int guardStandardOutput();

}  // namespace norvel2
