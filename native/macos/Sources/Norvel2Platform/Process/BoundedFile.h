#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvel2 {

// The bytes of a file a test or a script hands in by path (a recording to feed, a list to
// stage). Only a regular file of at most `maximumBytes` is read: the open never blocks, so a
// FIFO or a device at the path cannot hold the caller, and kind and size are taken from the
// open descriptor. Throws std::runtime_error naming the path: "cannot open", "not a regular
// file", "<kind> larger than <maximumBytes> bytes" (`kind` names what the file should be) or
// "cannot read". A file that shrinks while it is read gives what it still had.
std::vector<unsigned char> readBoundedFile(const std::string& path, std::uint64_t maximumBytes,
                                           const std::string& kind);

}  // namespace norvel2
