/*
 * Writes a legacy ggml model container into a temporary file beside the target, and renames it
 * into place only when commit succeeds; if the object is destroyed first, the temporary file is
 * deleted. Callers write header fields and vocabulary with the raw int, float and string writers,
 * then tensors, each a checked header followed by data converted to f32, f16, q4_0 or i32.
 * Generated tensors are filled and converted in slices of 2^20 elements. An all-zero slice, or
 * every tensor's data in hollow mode, is skipped by seeking, so the gap reads back as zeros.
 * Random weights come from a per-tensor stream keyed by the seed and the tensor name.
 */
#include "TestModels/GgmlModelFile.h"

#include <ggml.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace norvel2 {

namespace {

// Adds a fixed increment to the state and scrambles the result with xor-shifts and multiplies;
// each call advances the caller's state, so a stream's sequence depends only on its starting
// state.
uint64_t splitMix(uint64_t& state) noexcept {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// FNV-1a over the name's bytes, used only to turn a tensor name into a 64-bit key.
uint64_t fnv1a(std::string_view text) noexcept {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001B3ull;
    }
    return hash;
}

// Large tensors are converted and written in slices so the production model needs little memory.
constexpr size_t sliceElements = 1 << 20;

}  // namespace

// Equal seeds and names give equal streams, so writing the same tensor name twice with one seed
// repeats its values exactly.
WeightStream::WeightStream(uint64_t seed, std::string_view key) noexcept : state_(seed ^ fnv1a(key)) {}

float WeightStream::next() noexcept {
    // The top 24 bits give an integer in [0, 16777216); scaling by 2/2^24 maps it to [0, 2), and
    // subtracting 1 gives [-1, 1): 0 gives -1, 2^23 gives 0, and 16777215 gives just under 1.
    // Twenty-four bits fit a float's significand, so the scaling is exact.
    const uint64_t bits = splitMix(state_) >> 40;  // 24 random bits
    return static_cast<float>(bits) * (2.0f / 16777216.0f) - 1.0f;
}

// Product of the extents, e.g. {3, 3, 1, 4} gives 36; throws on any zero or negative extent, and
// an empty list gives 1.
int64_t elementCount(const std::vector<int64_t>& extents) {
    int64_t count = 1;
    for (int64_t extent : extents) {
        if (extent <= 0) {
            throw TestModelError("tensor extents must be positive");
        }
        count *= extent;
    }
    return count;
}

GgmlModelFile::GgmlModelFile(const std::filesystem::path& path) : path_(path) {
    temporaryPath_ = path;
    // E.g. "model.bin" becomes "model.bin.partial-1234" with the process id, so two processes
    // writing the same target use different temporary files.
    temporaryPath_ += ".partial-" + std::to_string(::getpid());
    file_ = std::fopen(temporaryPath_.c_str(), "wb");
    if (file_ == nullptr) {
        throw TestModelError("cannot create " + temporaryPath_.string() + ": " + std::strerror(errno));
    }
}

// Closes the file only if commit has not already done so; the error_code overload of remove keeps
// the destructor from throwing when the temporary file is already gone or was renamed.
GgmlModelFile::~GgmlModelFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
    if (!committed_) {
        std::error_code ignored;
        std::filesystem::remove(temporaryPath_, ignored);
    }
}

void GgmlModelFile::writeRaw(const void* data, size_t size) {
    // An empty write skips fwrite entirely, so an empty vector or string never hands its data
    // pointer over.
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) {
        throw TestModelError("cannot write " + temporaryPath_.string() + ": " + std::strerror(errno));
    }
}

// The format is little-endian; so are all the machines these tools run on.
void GgmlModelFile::writeInt32(int32_t value) { writeRaw(&value, sizeof value); }
void GgmlModelFile::writeUInt32(uint32_t value) { writeRaw(&value, sizeof value); }

void GgmlModelFile::writeFloats(const std::vector<float>& values) {
    writeRaw(values.data(), values.size() * sizeof(float));
}

void GgmlModelFile::writeBytes(std::string_view bytes) { writeRaw(bytes.data(), bytes.size()); }

// Int32 byte length, then the bytes with no terminator: "▁a" is written as length 4 (three bytes
// for the marker plus one).
void GgmlModelFile::writeString(std::string_view text) {
    writeInt32(static_cast<int32_t>(text.size()));
    writeBytes(text);
}

void GgmlModelFile::writeTensorHeader(std::string_view name, TensorType type, const std::vector<int64_t>& extents) {
    // Every check runs before any byte is written, so a rejected tensor leaves the file as it was.
    if (extents.empty() || extents.size() > 4) {
        throw TestModelError("tensor " + std::string(name) + " needs one to four extents");
    }
    // Called only for its check that every extent is positive.
    elementCount(extents);
    // Only the innermost extent must be a multiple of the q4_0 block, so every row, and every
    // slice writeGeneratedTensor cuts, ends on a block boundary.
    if (type == TensorType::q4_0 && extents.front() % ggml_blck_size(GGML_TYPE_Q4_0) != 0) {
        throw TestModelError("tensor " + std::string(name) + " cannot be stored in 4-bit blocks");
    }
    // Header field order: dimension count, name length, type number, each extent as int32, then
    // the name bytes.
    writeInt32(static_cast<int32_t>(extents.size()));
    writeInt32(static_cast<int32_t>(name.size()));
    writeInt32(static_cast<int32_t>(type));
    for (int64_t extent : extents) {
        writeInt32(static_cast<int32_t>(extent));
    }
    writeBytes(name);
}

// Converts count floats to the tensor's stored type and appends them; the switch covers every
// named TensorType.
void GgmlModelFile::writeValues(TensorType type, const float* values, size_t count) {
    switch (type) {
        case TensorType::f32:
            writeRaw(values, count * sizeof(float));
            return;
        case TensorType::f16: {
            std::vector<ggml_fp16_t> halves(count);
            ggml_fp32_to_fp16_row(values, halves.data(), static_cast<int64_t>(count));
            writeRaw(halves.data(), halves.size() * sizeof(ggml_fp16_t));
            return;
        }
        case TensorType::q4_0: {
            // Slices are whole blocks: every extent written as q4_0 is a multiple of the block.
            std::vector<char> blocks(ggml_row_size(GGML_TYPE_Q4_0, static_cast<int64_t>(count)));
            const auto block = static_cast<int64_t>(ggml_blck_size(GGML_TYPE_Q4_0));
            // Quantizes the values as count/32 rows of one block each, without an importance
            // matrix.
            ggml_quantize_chunk(GGML_TYPE_Q4_0, values, blocks.data(), 0, static_cast<int64_t>(count) / block, block,
                                nullptr);
            writeRaw(blocks.data(), blocks.size());
            return;
        }
        case TensorType::i32: {
            std::vector<int32_t> integers(count);
            std::transform(values, values + count, integers.begin(),
                           [](float v) { return static_cast<int32_t>(std::lround(v)); });
            writeRaw(integers.data(), integers.size() * sizeof(int32_t));
            return;
        }
    }
    // Reached only for a TensorType value outside the named cases, such as one made by a cast.
    throw TestModelError("unknown tensor type");
}

bool GgmlModelFile::writeTensorStart(std::string_view name, TensorType type, const std::vector<int64_t>& extents) {
    writeTensorHeader(name, type, extents);
    if (!hollow_) return true;
    // In hollow mode the data's full byte size is still skipped, so each later header lands at the
    // offset a reader computes from the extents and type.
    skip(ggml_row_size(static_cast<ggml_type>(type), elementCount(extents)));
    return false;
}

void GgmlModelFile::skip(size_t bytes) {
    // Seeking past the end writes nothing; the gap is filled with zeros once later bytes or
    // commit's truncate extend the file.
    if (::fseeko(file_, static_cast<off_t>(bytes), SEEK_CUR) != 0) {
        throw TestModelError("cannot write " + temporaryPath_.string() + ": " + std::strerror(errno));
    }
}

void GgmlModelFile::writeTensor(std::string_view name, TensorType type, const std::vector<int64_t>& extents,
                                const std::vector<float>& values) {
    // Checked before the header is written, so a tensor with the wrong value count writes nothing.
    if (static_cast<int64_t>(values.size()) != elementCount(extents)) {
        throw TestModelError("tensor " + std::string(name) + " has the wrong number of values");
    }
    if (writeTensorStart(name, type, extents)) writeValues(type, values.data(), values.size());
}

void GgmlModelFile::writeGeneratedTensor(std::string_view name, TensorType type, const std::vector<int64_t>& extents,
                                         const Fill& fill) {
    // In hollow mode the fill function is never called.
    if (!writeTensorStart(name, type, extents)) return;
    std::vector<float> slice;
    const int64_t total = elementCount(extents);
    // E.g. 2,500,000 elements are filled as slices of 1048576, 1048576 and 402848.
    for (int64_t first = 0; first < total;) {
        const size_t count = static_cast<size_t>(std::min<int64_t>(total - first, sliceElements));
        slice.resize(count);
        fill(first, slice);
        // A slice of zeros is skipped rather than converted, on the rule that all-zero bytes read
        // as zero in every supported type.
        if (std::all_of(slice.begin(), slice.end(), [](float v) { return v == 0.0f; })) {
            skip(ggml_row_size(static_cast<ggml_type>(type), static_cast<int64_t>(count)));
        } else {
            writeValues(type, slice.data(), count);
        }
        first += static_cast<int64_t>(count);
    }
}

void GgmlModelFile::writeRandomTensor(std::string_view name, TensorType type, const std::vector<int64_t>& extents,
                                      uint64_t seed, float scale) {
    WeightStream stream(seed, name);
    // One stream serves all slices in order and the slice index is ignored, so the values match
    // those of a single pass over the tensor.
    writeGeneratedTensor(name, type, extents, [&](int64_t, std::span<float> slice) {
        for (float& value : slice) {
            value = stream.next() * scale;
        }
    });
}

void GgmlModelFile::writeConstantTensor(std::string_view name, TensorType type, const std::vector<int64_t>& extents,
                                        float value) {
    // A value of 0 makes every slice a hole, so an all-zero tensor takes no disk.
    writeGeneratedTensor(name, type, extents,
                         [value](int64_t, std::span<float> slice) { std::fill(slice.begin(), slice.end(), value); });
}

void GgmlModelFile::commit() {
    // A hole at the end of the file is made by its size alone.
    const bool flushed = std::fflush(file_) == 0 && ::ftruncate(::fileno(file_), ::ftello(file_)) == 0;
    const bool closed = std::fclose(file_) == 0;
    // Cleared before any throw, so the destructor never closes the stream a second time.
    file_ = nullptr;
    if (!flushed || !closed) {
        throw TestModelError("cannot write " + temporaryPath_.string() + ": " + std::strerror(errno));
    }
    std::error_code error;
    // On failure committed_ stays false, so the destructor still deletes the temporary file; on
    // success rename replaces any file already at the target.
    std::filesystem::rename(temporaryPath_, path_, error);
    if (error) {
        throw TestModelError("cannot move the model to " + path_.string() + ": " + error.message());
    }
    committed_ = true;
}

// Edges are spaced evenly in mel from 0 Hz to Nyquist, melCount + 2 of them, and bins are spaced
// linearly over the same range. With 16 mels at 16000 Hz, edge 0 is 0 Hz and edge 17 is 8000 Hz;
// with 33 bins, bin k sits at 250k Hz.
std::vector<float> melFilterBank(int melCount, int binCount, int sampleRate) {
    auto toMel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    auto toHz = [](double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); };
    const double nyquist = sampleRate / 2.0;
    const double topMel = toMel(nyquist);
    std::vector<double> edges(static_cast<size_t>(melCount) + 2);
    for (size_t i = 0; i < edges.size(); ++i) {
        edges[i] = toHz(topMel * static_cast<double>(i) / static_cast<double>(melCount + 1));
    }
    std::vector<float> filters(static_cast<size_t>(melCount) * static_cast<size_t>(binCount), 0.0f);
    for (int m = 0; m < melCount; ++m) {
        const double low = edges[m], centre = edges[m + 1], high = edges[m + 2];
        for (int k = 0; k < binCount; ++k) {
            // The max keeps a single-bin bank from dividing by zero; its only bin then sits at 0
            // Hz.
            const double hz = nyquist * k / std::max(1, binCount - 1);
            double weight = 0.0;
            // A bin exactly at the low edge gets 0 and one at the centre gets 1; each triangle is
            // then scaled by 2 / (high - low) so all filters have the same area.
            if (hz > low && hz <= centre) {
                weight = (hz - low) / (centre - low);
            } else if (hz > centre && hz < high) {
                weight = (high - hz) / (high - centre);
            }
            filters[static_cast<size_t>(m) * binCount + k] = static_cast<float>(weight * 2.0 / (high - low));
        }
    }
    return filters;
}

}  // namespace norvel2
