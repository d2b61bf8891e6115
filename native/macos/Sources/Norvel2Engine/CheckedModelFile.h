#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace norvel2 {

class RegularFile;

// A model file from outside the helper, checked and then loaded while anyone may change it
// (an application updating a model in place, a file cut short). The check reads the file's
// structure (headers, names, vocabulary) through a ModelStructureReader, and every byte it reads is
// kept here; the library's loader callbacks then get those very bytes wherever the library
// reads structure, and the numbers the check skipped (weights, filters) straight from the file
// into the library's own buffers. So no change to the file can hand the library structure
// other than what was checked, a file cut short gives zeros rather than a fault, and a load
// holds the weights once, in the library. changed() tells afterwards whether the numbers were
// those of the file as it was opened. Opened as RegularFile opens a file (regular files only,
// judged on the descriptor). Not thread-safe.
class CheckedModelFile {
public:
    // Throws std::filesystem::filesystem_error (EFBIG beyond maximumBytes).
    explicit CheckedModelFile(const std::filesystem::path& file,
                              std::uint64_t maximumBytes = std::numeric_limits<std::uint64_t>::max());
    ~CheckedModelFile();
    CheckedModelFile(const CheckedModelFile&) = delete;
    CheckedModelFile& operator=(const CheckedModelFile&) = delete;

    // The size when the file was opened; neither the check nor the load reads past it.
    std::uint64_t size() const;

    // For ModelStructureReader: copies the `count` bytes at `offset` into `output` and keeps them for
    // the load. Reads come in file order, none before the end of the last; false when the file
    // no longer holds the bytes (or a read breaks that order).
    bool readStructure(std::uint64_t offset, void* output, std::size_t count);

    // The bytes the check read from the start of the file on, up to the first it skipped.
    std::span<const unsigned char> leadingStructure() const;

    // The library's loader callbacks (whisper.cpp's and the Parakeet library's have this shape),
    // with this file as their context: reads go on from where the last one ended; a read past the
    // size is filled with zeros and makes loaderEnd true, as the libraries expect of a file.
    // Nothing is thrown through the library.
    static std::size_t loaderRead(void* file, void* output, std::size_t count);
    static bool loaderEnd(void* file);
    static void loaderClose(void* file);

    // True when the library may have got other numbers than the file held when it was opened: a
    // read came up short or failed, or the file's size or modification time is no longer what it
    // was. (A write within the same tick of a file system's coarse clock as the previous one
    // leaves the time as it was; the structure is the checked one all the same.)
    bool changed() const;

private:
    struct Piece {
        std::uint64_t offset;
        std::uint64_t length;
        std::size_t at;  // where its bytes start in structure_
    };

    void keep(std::uint64_t offset, const unsigned char* bytes, std::size_t count);
    // Reads numbers from the file, zeros where it gives none.
    void readNumbers(std::uint64_t offset, unsigned char* output, std::size_t count);

    std::unique_ptr<RegularFile> file_;
    std::uint64_t size_ = 0;
    std::vector<unsigned char> structure_;
    std::vector<Piece> pieces_;  // in file order
    // The check's read-ahead, so a vocabulary of many short entries costs few reads.
    std::vector<unsigned char> buffer_;
    std::uint64_t bufferOffset_ = 0;
    std::size_t bufferLength_ = 0;
    std::uint64_t position_ = 0;  // the load's
    bool pastEnd_ = false;
    bool readShort_ = false;
};

}  // namespace norvel2
