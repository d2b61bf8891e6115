// Include as "TestModels/GgmlModelFile.h" (include root: tools/): TestModelError, which every
// generator throws, and the container writer the generators share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norvel2 {

// Thrown when a model file cannot be written or its options make no model the library could load.
class TestModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The first field of every legacy ggml container ("ggml" as a little-endian int32).
inline constexpr int32_t ggmlFileMagic = 0x67676d6c;

// ggml's own type numbers. q4_0: blocks of 32 weights as 4-bit steps of one 16-bit scale.
enum class TensorType : int32_t { f32 = 0, f16 = 1, q4_0 = 2, i32 = 26 };

// Deterministic weights: every tensor draws from its own stream, keyed by the seed and the tensor
// name, so a tensor's values do not change when other tensors are added or reordered.
class WeightStream {
public:
    WeightStream(uint64_t seed, std::string_view key) noexcept;
    // Uniform in [-1, 1).
    float next() noexcept;

private:
    uint64_t state_;
};

// Writes the legacy ggml container whisper.cpp reads: little-endian int32 fields, then tensors,
// each a header (dimension count, name length, element type, extents innermost first, name) and
// its raw data. The file appears under its final name only once it is complete.
class GgmlModelFile {
public:
    explicit GgmlModelFile(const std::filesystem::path& path);
    ~GgmlModelFile();
    GgmlModelFile(const GgmlModelFile&) = delete;
    GgmlModelFile& operator=(const GgmlModelFile&) = delete;

    void writeInt32(int32_t value);
    void writeUInt32(uint32_t value);
    void writeFloats(const std::vector<float>& values);
    void writeBytes(std::string_view bytes);
    // Length-prefixed string, as in the vocabularies.
    void writeString(std::string_view text);

    // extents are in ggml order (innermost first).
    void writeTensor(std::string_view name, TensorType type, const std::vector<int64_t>& extents,
                     const std::vector<float>& values);
    // Random values uniform in [-scale, scale).
    void writeRandomTensor(std::string_view name, TensorType type, const std::vector<int64_t>& extents, uint64_t seed,
                           float scale);
    void writeConstantTensor(std::string_view name, TensorType type, const std::vector<int64_t>& extents, float value);
    // Values made slice by slice: fill(index of the slice's first element, slice). A slice of
    // zeros is left as a hole, which reads as zeros in every type.
    using Fill = std::function<void(int64_t, std::span<float>)>;
    void writeGeneratedTensor(std::string_view name, TensorType type, const std::vector<int64_t>& extents,
                              const Fill& fill);

    // From now on every tensor's data is left as a hole in the file (zeros when read), so a model
    // of any declared size takes almost no disk: for tests of models too large to load. With
    // false, the tensors that follow are written again.
    void leaveTensorDataAsHoles(bool holes = true) { hollow_ = holes; }

    // Flushes, checks for write errors and moves the file into place.
    void commit();

private:
    void writeTensorHeader(std::string_view name, TensorType type, const std::vector<int64_t>& extents);
    void writeValues(TensorType type, const float* values, size_t count);
    void writeRaw(const void* data, size_t size);
    // Leaves `bytes` as a hole (commit makes one at the end a hole too).
    void skip(size_t bytes);
    // Writes the header, and the data unless the file is hollow; true when the data is to follow.
    bool writeTensorStart(std::string_view name, TensorType type, const std::vector<int64_t>& extents);

    std::filesystem::path path_;
    std::filesystem::path temporaryPath_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
    bool hollow_ = false;
};

int64_t elementCount(const std::vector<int64_t>& extents);

// Triangular filters on the mel scale over the bins of a real FFT: melCount rows of binCount values.
std::vector<float> melFilterBank(int melCount, int binCount, int sampleRate);

}  // namespace norvel2
