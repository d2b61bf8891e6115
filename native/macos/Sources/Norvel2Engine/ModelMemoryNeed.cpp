#include "Norvel2Engine/ModelMemoryNeed.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace norvel2 {

namespace {

using Bytes = std::uint64_t;

// How whisper.cpp 1.9.1 and its parakeet library size their schedulers: the most nodes of a
// graph and the schedulers each state makes (whisper: conv, encode, cross, decode).
constexpr Bytes whisperGraphNodes = 4096;
constexpr Bytes whisperSchedulers = 4;
constexpr Bytes parakeetGraphNodes = 8192;
constexpr Bytes parakeetSchedulers = 2;
// ggml's scheduler: the inputs it keeps per split, and one split per node at most.
constexpr Bytes schedulerSplitInputs = 30;
// The CPU backend pads each thread's share of its work buffer to a cache line.
constexpr Bytes cacheLine = 64;
// Written by the library as a cache is made or a state's pieces are set up, beyond the buffers
// counted one by one (vectors, small tensors, the allocator's own state, its code first run);
// measured.
constexpr Bytes whisperStateResidue = Bytes{3} << 20;
// A Parakeet state also writes the first pages of its compute buffers as it is made (the
// allocator's tensors at their heads), whatever the model's width; measured with the published
// shape and a small one.
constexpr Bytes parakeetStateResidue = Bytes{24} << 20;
// Written by a first decode beyond its buffers: the compute threads' stacks and pool, the
// sampling threads' heaps, the decoders' token sequences, the attention masks; measured.
constexpr Bytes whisperDecodeResidue = Bytes{6} << 20;
// The spectrogram whisper.cpp keeps of a recording covers it and 30 s of padding, 100 frames a
// second.
constexpr Bytes whisperPaddingFrames = 3000;
// The library's two maps between tokens and their texts, per token; measured.
constexpr Bytes tokenMapBytes = 192;

Bytes ceilDivide(Bytes a, Bytes b) { return (a + b - 1) / b; }
Bytes padded(Bytes value, Bytes to) { return ceilDivide(value, to) * to; }

ggml_type ggmlWeightType(std::int32_t fileType) {
    return ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(fileType % GGML_QNT_VERSION_FACTOR));
}

// Bytes of `elements` values of `type` in rows of `columns`.
Bytes typeBytes(ggml_type type, Bytes columns, Bytes rows) {
    return ceilDivide(columns, static_cast<Bytes>(ggml_blck_size(type))) * ggml_type_size(type) * rows;
}

// The part of one scheduler the library writes at once: its graph's metadata, which it zeroes.
Bytes schedulerMetadata(Bytes graphNodes) { return ggml_tensor_overhead() * graphNodes + ggml_graph_overhead(); }

// What one scheduler maps: the metadata, its split context (room for one split per node with its
// copied inputs), its four node-to-backend tables and its hash of tensors.
Bytes schedulerMapped(Bytes graphNodes) {
    const Bytes splitContext =
        graphNodes * schedulerSplitInputs * 2 * sizeof(ggml_tensor) + ggml_graph_overhead_custom(graphNodes, false);
    const Bytes nodeTables = 4 * (graphNodes + graphNodes * schedulerSplitInputs * 2) * sizeof(int);
    const Bytes hash = 2 * graphNodes * (sizeof(void*) + sizeof(int) + sizeof(void*) + 1);
    return schedulerMetadata(graphNodes) + splitContext + nodeTables + hash;
}

// A compute thread's stack, as a thread made with default attributes gets it.
Bytes threadStack() {
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (::pthread_getattr_default_np(&attributes) == 0) {
        ::pthread_attr_getstacksize(&attributes, &size);
        ::pthread_attr_destroy(&attributes);
    }
    return size == 0 ? Bytes{8} << 20 : size;
}

// ggml computes a graph on the calling thread and `threads` - 1 it makes for the graph.
Bytes computeThreadStacks(int threads) { return static_cast<Bytes>(std::max(threads - 1, 0)) * threadStack(); }

// The CPU backend's work buffer for a product of weights of `type` with `rows` activations of
// `columns` values: it converts the activations to the type the weights' dot product takes
// (none for 32-bit weights).
Bytes conversionBytes(ggml_type type, Bytes columns, Bytes rows) {
    const ggml_type dotType = ggml_get_type_traits_cpu(type)->vec_dot_type;
    if (dotType == GGML_TYPE_F32) return 0;
    return typeBytes(dotType, columns, rows);
}

// True when the CPU backend keeps weights of `type` and shape `columns` x `rows` in a buffer of
// its own layout (a repacked type): the library then reads each such tensor through a staging
// buffer of its size, which it keeps until the load ends. Asked of ggml as the library asks it.
bool stagedThroughCopy(ggml_type type, std::int64_t columns, std::int64_t rows, std::int64_t activations) {
    if (columns % ggml_blck_size(type) != 0) return false;
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr) return false;
    const auto extraTypes = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
        ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(cpu), "ggml_backend_dev_get_extra_bufts"));
    if (extraTypes == nullptr) return false;
    ggml_init_params params{3 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* context = ggml_init(params);
    if (context == nullptr) return false;
    ggml_tensor* weights = ggml_new_tensor_2d(context, type, columns, rows);
    ggml_tensor* input = ggml_new_tensor_2d(context, GGML_TYPE_F32, columns, activations);
    ggml_tensor* product = ggml_mul_mat(context, weights, input);
    // The library takes the first extra buffer type that computes the product, else plain memory.
    bool staged = false;
    for (ggml_backend_buffer_type_t* buffer = extraTypes(cpu); buffer && *buffer; ++buffer) {
        weights->buffer = ggml_backend_buft_alloc_buffer(*buffer, 0);
        if (weights->buffer == nullptr) continue;
        const bool computes = ggml_backend_dev_supports_op(cpu, product);
        ggml_backend_buffer_free(weights->buffer);
        weights->buffer = nullptr;
        if (computes) {
            staged = !ggml_backend_buft_is_host(*buffer);
            break;
        }
    }
    ggml_free(context);
    return staged;
}

// The largest of the given weight shapes (columns, rows) that the load stages.
Bytes largestStaged(ggml_type type, std::int64_t activations,
                    std::initializer_list<std::pair<std::int64_t, std::int64_t>> shapes) {
    Bytes largest = 0;
    for (const auto& [columns, rows] : shapes) {
        if (stagedThroughCopy(type, columns, rows, activations)) {
            largest = std::max(largest, typeBytes(type, static_cast<Bytes>(columns), static_cast<Bytes>(rows)));
        }
    }
    return largest;
}

Bytes computeBufferTotal(const ComputeBufferSizes& buffers) {
    Bytes total = 0;
    for (const auto& [name, bytes] : buffers) total += bytes;
    return total;
}

template <typename Header>
std::optional<Header> header(std::span<const unsigned char> leading) {
    constexpr std::uint32_t ggmlMagic = 0x67676d6c;
    std::uint32_t magic = 0;
    if (leading.size() < sizeof magic + sizeof(Header)) return std::nullopt;
    std::memcpy(&magic, leading.data(), sizeof magic);
    if (magic != ggmlMagic) return std::nullopt;
    Header fields{};
    std::memcpy(&fields, leading.data() + sizeof magic, sizeof fields);
    return fields;
}

// whisper.cpp's key/value caches: keys and values of `width` for `layers` x `cells`, 16 bits each.
Bytes whisperCache(Bytes width, Bytes layers, Bytes cells) {
    return 2 * width * layers * cells * ggml_type_size(GGML_TYPE_F16);
}

// The self-attention cache as the state makes it, for one decoder.
Bytes whisperSelfCache(const WhisperDimensions& m) {
    return whisperCache(static_cast<Bytes>(m.textState), static_cast<Bytes>(m.textLayers),
                        padded(static_cast<Bytes>(m.textContext), 256));
}

}  // namespace

std::optional<WhisperDimensions> whisperDimensions(std::span<const unsigned char> leadingStructure) {
    static_assert(sizeof(WhisperDimensions) == 11 * sizeof(std::int32_t));
    return header<WhisperDimensions>(leadingStructure);
}

std::optional<ParakeetDimensions> parakeetDimensions(std::span<const unsigned char> leadingStructure) {
    static_assert(sizeof(ParakeetDimensions) == 15 * sizeof(std::int32_t));
    return header<ParakeetDimensions>(leadingStructure);
}

MemoryNeed whisperLoadNeed(const WhisperDimensions& m, std::uint64_t weightBytes) {
    const ggml_type weights = ggmlWeightType(m.fileType);
    const std::int64_t n = m.audioState;
    // The products' weights: attention (n x n) and the two MLP layers (n x 4n, 4n x n).
    const Bytes staging = largestStaged(weights, m.audioContext, {{n, n}, {n, 4 * n}, {4 * n, n}});
    const Bytes audioCells = padded(static_cast<Bytes>(m.audioContext), 256);
    // Zeroed as they are made: self-attention and cross-attention for every text layer, and
    // the encoder's padding cache.
    const Bytes caches = whisperSelfCache(m) +
                         whisperCache(static_cast<Bytes>(m.textState), static_cast<Bytes>(m.textLayers), audioCells) +
                         whisperCache(static_cast<Bytes>(m.audioState), 1, audioCells);
    const Bytes schedulers = whisperSchedulers * schedulerMetadata(whisperGraphNodes);
    const Bytes vocabulary = static_cast<Bytes>(m.vocabulary) * tokenMapBytes;
    const Bytes resident = weightBytes + staging + caches + schedulers + vocabulary + whisperStateResidue;
    const Bytes mapped =
        resident + whisperSchedulers * (schedulerMapped(whisperGraphNodes) - schedulerMetadata(whisperGraphNodes));
    return {resident, mapped};
}

MemoryNeed whisperFirstTranscriptionNeed(const WhisperDimensions& m, const WhisperDecoding& decoding,
                                         const ComputeBufferSizes& computeBuffers) {
    const ggml_type weights = ggmlWeightType(m.fileType);
    const auto vocabulary = static_cast<Bytes>(m.vocabulary);
    const auto decoders = static_cast<Bytes>(std::max(decoding.decoders, 1));
    const auto threads = static_cast<Bytes>(std::max(decoding.threads, 1));
    const auto textContext = static_cast<Bytes>(std::max(m.textContext, 1));
    // The longest batch: the prompt with its marker, and the start tokens.
    const auto prompt =
        static_cast<Bytes>(1 + std::clamp(decoding.promptTokens, 0, std::max(m.textContext / 2 - 1, 0)));
    const Bytes batch = prompt + 4;
    // The log's sizes include each scheduler's metadata, resident since the load. The decoder's
    // buffer is sized for a batch of the whole text context, a row of logits per token among it;
    // the longest batch the engine passes writes its share of it.
    Bytes compute = 0;
    for (const auto& [name, bytes] : computeBuffers) {
        const Bytes used = bytes - std::min(bytes, schedulerMetadata(whisperGraphNodes));
        compute += name == "decode" ? used * std::min(batch, textContext) / textContext : used;
    }
    // The largest conversion: the encoder's second MLP layer over every audio position.
    const Bytes work =
        conversionBytes(weights, 4 * static_cast<Bytes>(m.audioState), static_cast<Bytes>(m.audioContext)) +
        cacheLine * threads;
    // A row of logits per token of the longest batch, copied out of the graph.
    const Bytes logits = batch * vocabulary * sizeof(float);
    // Each decoder's logits, probabilities and log-probabilities, and its sorted logits.
    const Bytes decoderRows = decoders * vocabulary * (3 * sizeof(float) + sizeof(float) + sizeof(std::int32_t));
    // A decode that falls back to sampling frees the self-attention cache and makes it
    // best_of + 2 times as large.
    const Bytes selfCache = decoders > 1 ? (decoders + 1) * whisperSelfCache(m) : 0;
    // The spectrogram's padding, whatever the recording's length.
    const Bytes spectrogram = static_cast<Bytes>(std::max(m.mels, 0)) * whisperPaddingFrames * sizeof(float);
    const Bytes written = work + logits + decoderRows + selfCache + spectrogram + whisperDecodeResidue;
    return {compute + written, written + computeThreadStacks(decoding.threads)};
}

MemoryNeed parakeetLoadNeed(const ParakeetDimensions& m, std::uint64_t weightBytes) {
    const ggml_type weights = ggmlWeightType(m.fileType);
    const std::int64_t n = m.state;
    const std::int64_t frames = ceilDivide(static_cast<Bytes>(m.audioContext), static_cast<Bytes>(m.subsampling));
    const Bytes staging = largestStaged(weights, frames, {{n, n}, {n, 4 * n}, {4 * n, n}, {n, 2 * n}});
    const Bytes resident = weightBytes + staging + static_cast<Bytes>(m.vocabulary) * tokenMapBytes;
    return {resident, resident};
}

MemoryNeed parakeetDecodeNeed(const ParakeetDimensions& m, int threads, const ComputeBufferSizes& computeBuffers) {
    const ggml_type weights = ggmlWeightType(m.fileType);
    const Bytes frames = ceilDivide(static_cast<Bytes>(m.audioContext), static_cast<Bytes>(m.subsampling));
    const auto width = static_cast<Bytes>(m.state);
    const auto prediction = static_cast<Bytes>(m.predictionWidth);
    // The prediction network's states and output.
    const Bytes predictionStates =
        (2 * static_cast<Bytes>(m.predictionLayers) * prediction + prediction) * sizeof(float);
    // Sized for the whole audio context but written only as far as a recording's frames reach,
    // which its own need counts (parakeetRecordingNeed): the compute buffers, the encoder's
    // output and the weight conversions over every frame. Mapped from the decode's start.
    const Bytes encoderStates = width * frames * sizeof(float);
    const Bytes subsampled =
        static_cast<Bytes>(m.mels / std::max(m.subsampling, 1)) * static_cast<Bytes>(m.subsamplingChannels);
    const Bytes work =
        std::max(conversionBytes(weights, 4 * width, frames), conversionBytes(weights, subsampled, frames)) +
        cacheLine * static_cast<Bytes>(std::max(threads, 1));
    const Bytes resident = predictionStates + parakeetStateResidue;
    // Reserved for the logits of every position, mostly never touched.
    const Bytes logits = static_cast<Bytes>(m.vocabulary) * static_cast<Bytes>(m.audioContext) * sizeof(float);
    const Bytes mapped =
        resident + computeBufferTotal(computeBuffers) + encoderStates + work +
        parakeetSchedulers * (schedulerMapped(parakeetGraphNodes) - schedulerMetadata(parakeetGraphNodes)) + logits +
        computeThreadStacks(threads);
    return {resident, mapped};
}

}  // namespace norvel2
