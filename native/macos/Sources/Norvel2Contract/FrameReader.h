#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace norvel2 {

// The reader's own failures. Read errors of the descriptor are std::system_error
// (generic category) carrying the errno.
class FrameError : public std::runtime_error {
public:
    enum class Kind { tooLarge, invalidUTF8 };

    explicit FrameError(Kind kind);

    Kind kind() const noexcept { return kind_; }

    static FrameError tooLarge() { return FrameError(Kind::tooLarge); }
    static FrameError invalidUTF8() { return FrameError(Kind::invalidUTF8); }

private:
    Kind kind_;
};

// Cuts a byte stream into frames: one text per line, each ended by a single 0x0A.
// Reads blocking and non-blocking descriptors alike, waiting for input on either.
// One instance per input stream, used from one thread. The descriptor is borrowed,
// never closed. Once read() has thrown, the reader must not be used again.
class FrameReader {
public:
    static constexpr std::size_t readSize = 4096;
    static constexpr char terminator = '\n';

    FrameReader(int input, std::int64_t maximumBytes);

    // The next frame without its line feed; nothing at the end of input. Throws
    // FrameError (tooLarge as soon as the byte beyond maximumBytes arrives, invalidUTF8
    // when a finished frame is not well-formed UTF-8) or std::system_error.
    std::optional<std::string> read();

private:
    // Refills buffer_ from the descriptor; returns the number of bytes read (0 at the end).
    std::size_t readChunk();

    int input_;
    std::int64_t maximumBytes_;
    // One buffer for the reader's life: a fresh one per read was most of the reading's cost.
    std::array<char, readSize> buffer_;
    std::size_t filled_ = 0;
    std::size_t offset_ = 0;
};

}  // namespace norvel2
