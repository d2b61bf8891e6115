/*
 * Validates a Whisper or Parakeet model image in whisper.cpp's format by reading it front to back
 * through a ModelStructureReader, without loading it. Each entry point first reads the magic and a
 * fixed run of 32-bit header fields, then bounds them with a header check. It then matches the mel
 * filters (and, for Parakeet, the window and durations) to the header and walks the vocabulary.
 * Last, it hands a TensorPlan built from the header to tensorsProblem, which must consume every
 * remaining tensor record. The first problem found ends the walk and is returned as text. The plan
 * builders dereference weightType unchecked, so the header check must run before them.
 */
#include "Norvel2Engine/SpeechModelCheck.h"

#include "Norvel2Engine/ModelStructureReader.h"

#include <ggml.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace norvel2 {

namespace {

// Compared with the first unsigned 32-bit value read from the image; any other value is refused as
// bad magic.
constexpr std::uint32_t ggmlMagic = 0x67676d6c;
// Only the remainder of the file type modulo this picks the weight type, so 1008 and 8 both give
// Q5_0.
constexpr std::int32_t quantisationVersionFactor = 1000;

// Far above any real model; keeps every size the libraries compute in 32 bits well in range.
constexpr std::int32_t maximumWidth = 1 << 14;
constexpr std::int32_t maximumContext = 1 << 16;
constexpr std::int32_t maximumLayers = 256;
// Longest vocabulary entry accepted; the length is checked before its bytes are requested, so an
// absurd length fails as a bad entry rather than a long read.
constexpr std::int32_t maximumTokenBytes = 1024;
// The parakeet library builds each graph within a fixed number of nodes and aborts the process
// when a model's graph needs more: past about 75 conformer layers, and for a prediction network
// of more than two layers.
constexpr std::int32_t maximumParakeetLayers = 64;
constexpr std::int32_t maximumPredictionLayers = 2;

using Shape = std::array<std::int64_t, 4>;  // ggml order, padded with 1

// The type the loader allocates for one tensor and its extents; tensorBytes derives the tensor's
// data size from this pair alone.
struct ExpectedTensor {
    ggml_type type;
    Shape shape;
};

// The tensors a header calls for. Layers repeat the same tensors under numbered names, and a
// header may ask for hundreds of layers, so a layer's tensors are kept once per kind of layer
// (a group: every name `head` + layer number + `tail`) instead of once per layer.
struct TensorGroup {
    // A name belongs to the group when it is head, then a layer number below count, then one of
    // the tails' keys: head "encoder.blocks." with count 4 and tail ".attn.out.bias" covers
    // encoder.blocks.0.attn.out.bias through encoder.blocks.3.attn.out.bias.
    std::string head;
    std::int32_t count = 0;
    std::map<std::string, ExpectedTensor> tails;
};

// Names outside any group live in single and are found directly; find falls back to the groups,
// and size counts every expanded name, so tensorsProblem can tell when a record is missing.
struct TensorPlan {
    std::map<std::string, ExpectedTensor> single;
    std::vector<TensorGroup> groups;

    void add(const std::string& name, ggml_type type, Shape shape) { single[name] = {type, shape}; }
    TensorGroup& group(std::string head, std::int32_t count) {
        // groups is a vector, so the returned reference holds only until the next call to group;
        // every caller fills a group's tails before adding another.
        groups.push_back({std::move(head), count, {}});
        return groups.back();
    }

    std::uint64_t size() const {
        std::uint64_t total = single.size();
        // A group with count 3 and 20 tails stands for 60 names.
        for (const TensorGroup& g : groups) total += static_cast<std::uint64_t>(g.count) * g.tails.size();
        return total;
    }

    const ExpectedTensor* find(const std::string& name) const {
        if (const auto it = single.find(name); it != single.end()) return &it->second;
        for (const TensorGroup& g : groups) {
            // A name can match the head of more than one group, so a miss goes on to the next
            // group rather than failing the lookup.
            if (name.compare(0, g.head.size(), g.head) != 0) continue;
            // The layer number as std::to_string writes it; no tail starts with a digit.
            std::size_t at = g.head.size();
            std::int64_t layer = 0;
            const std::size_t first = at;
            // At most ten digits are read, so layer cannot overflow; any further digits stay in
            // the tail, and since no tail starts with a digit, the lookup then fails.
            while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - first < 10) {
                layer = layer * 10 + (name[at++] - '0');
            }
            // A missing number, a leading zero as in "encoder.blocks.01.", or a layer at or past
            // count rejects this group: with count 3, "encoder.blocks.3.x" does not match.
            if (at == first || (name[first] == '0' && at - first > 1) || layer >= g.count) continue;
            if (const auto it = g.tails.find(name.substr(at)); it != g.tails.end()) return &it->second;
        }
        return nullptr;
    }

    // The first name, in name order, whose tensor fails `bad`. A group's first name is its
    // layer 0 ("0" sorts before every other number's first digit).
    template <typename Bad>
    std::optional<std::string> firstWhere(Bad&& bad) const {
        // Holds the smallest failing name seen so far; consider replaces it only with a smaller
        // one.
        std::optional<std::string> first;
        auto consider = [&first](std::string name) {
            if (!first || name < *first) first = std::move(name);
        };
        // single is a map iterated in name order, so its first failing entry is its smallest, and
        // the loop can stop there.
        for (const auto& [name, tensor] : single) {
            if (bad(tensor)) {
                consider(name);
                break;
            }
        }
        for (const TensorGroup& g : groups) {
            // A group with no layers has no names to report, even if its tails would fail.
            if (g.count <= 0) continue;
            for (const auto& [tail, tensor] : g.tails) {
                if (bad(tensor)) {
                    consider(g.head + "0" + tail);
                    break;
                }
            }
        }
        return first;
    }
};

// Both bounds are inclusive.
bool within(std::int32_t value, std::int32_t low, std::int32_t high) { return value >= low && value <= high; }

// The weight types ggml_ftype_to_ggml_type maps; any other value makes it abort.
std::optional<ggml_type> weightType(std::int32_t fileType) {
    // Refused before the modulo, because -1000 % 1000 leaves 0 and would pass as F32.
    if (fileType < 0) return std::nullopt;
    // The remainders 4 to 6 and anything from 15 upward fall to nullopt.
    switch (fileType % quantisationVersionFactor) {
        case 0:
            return GGML_TYPE_F32;
        case 1:
            return GGML_TYPE_F16;
        case 2:
            return GGML_TYPE_Q4_0;
        case 3:
            return GGML_TYPE_Q4_1;
        case 7:
            return GGML_TYPE_Q8_0;
        case 8:
            return GGML_TYPE_Q5_0;
        case 9:
            return GGML_TYPE_Q5_1;
        case 10:
            return GGML_TYPE_Q2_K;
        case 11:
            return GGML_TYPE_Q3_K;
        case 12:
            return GGML_TYPE_Q4_K;
        case 13:
            return GGML_TYPE_Q5_K;
        case 14:
            return GGML_TYPE_Q6_K;
        default:
            return std::nullopt;
    }
}

// Sizes as the loaders compute them; an extent that a block type cannot hold makes ggml abort
// when the tensor is created, so it is refused here.
std::optional<std::uint64_t> tensorBytes(const ExpectedTensor& tensor) {
    // ggml_blck_size is 1 for F32 and F16 and larger for block-quantised types. The first extent
    // must be a whole number of blocks: with a block of 32, a row of 384 gives 12 blocks, and a
    // row of 100 is refused.
    const auto block = static_cast<std::int64_t>(ggml_blck_size(tensor.type));
    if (block <= 0 || tensor.shape[0] % block != 0) return std::nullopt;
    std::uint64_t rows = 1;
    for (std::size_t i = 1; i < tensor.shape.size(); ++i) {
        rows *= static_cast<std::uint64_t>(tensor.shape[i]);
    }
    // Size is rows times blocks per row times bytes per block. F32 {384, 1500, 1, 1} gives 1500 ×
    // 384 × 4 = 2,304,000 bytes.
    return rows * (static_cast<std::uint64_t>(tensor.shape[0] / block) * ggml_type_size(tensor.type));
}

// Walks the tensor records to the end of the image: each must be one the loader expects, once,
// with its shape, a stored type whose size the loader accepts, and all its data present.
std::string tensorsProblem(ModelStructureReader& reader, const TensorPlan& plan, bool compareFourthExtent) {
    // Every planned tensor is checked before any record is read, which lets the later size lookup
    // dereference tensorBytes without a check.
    if (const auto name = plan.firstWhere([](const ExpectedTensor& tensor) { return !tensorBytes(tensor); })) {
        return "tensor " + *name + " cannot have its weight type";
    }
    std::map<std::string, bool> seen;
    // The image gives no tensor count, so the records run to its end. The loop stops only when the
    // reader is empty or a record fails.
    while (reader.remaining() > 0) {
        std::int32_t dimensions = 0, nameLength = 0, storedType = 0;
        if (!reader.readInt(dimensions) || !reader.readInt(nameLength) || !reader.readInt(storedType)) {
            return "truncated tensor header";
        }
        // Dimension counts from 1 to 4 and name lengths from 1 to 256 are accepted.
        if (!within(dimensions, 1, 4) || !within(nameLength, 1, 256)) return "bad tensor header";
        // Extents a record omits stay 1, matching the padding of the plan's shapes.
        Shape shape = {1, 1, 1, 1};
        for (std::int32_t i = 0; i < dimensions; ++i) {
            std::int32_t extent = 0;
            if (!reader.readInt(extent)) return "truncated tensor header";
            if (extent < 1) return "bad tensor shape";
            shape[static_cast<std::size_t>(i)] = extent;
        }
        std::string name;
        if (!reader.readText(static_cast<std::size_t>(nameLength), name)) return "truncated tensor name";
        // Only names the plan knows are allowed, so an unexpected extra tensor fails here rather
        // than being skipped.
        const ExpectedTensor* found = plan.find(name);
        if (found == nullptr) return "unknown tensor " + name;
        if (seen[name]) return "repeated tensor " + name;
        seen[name] = true;
        const ExpectedTensor& expected = *found;
        // The first three extents and the total element count must match. Parakeet passes true to
        // also require the fourth extent to match.
        const bool shapeFits = shape[0] == expected.shape[0] && shape[1] == expected.shape[1] &&
                               shape[2] == expected.shape[2] &&
                               (!compareFourthExtent || shape[3] == expected.shape[3]) &&
                               shape[0] * shape[1] * shape[2] * shape[3] ==
                                   expected.shape[0] * expected.shape[1] * expected.shape[2] * expected.shape[3];
        if (!shapeFits) return "tensor " + name + " does not fit the model";
        // Stored types outside ggml's enum are refused before ggml_type_size is asked about them.
        if (storedType < 0 || storedType >= GGML_TYPE_COUNT) return "tensor " + name + " has an unknown type";
        // The loader's own rule: elements times the stored type's size, over the block size of
        // the type it allocates, must give the allocated size.
        const std::uint64_t bytes = *tensorBytes(expected);
        const std::uint64_t elements =
            static_cast<std::uint64_t>(shape[0] * shape[1]) * static_cast<std::uint64_t>(shape[2] * shape[3]);
        const std::uint64_t storedSize = ggml_type_size(static_cast<ggml_type>(storedType));
        // An F16 planned tensor of 1000 elements needs 2000 bytes: stored as F32 it gives 4000 and
        // is refused; stored as F16 it gives 2000 and passes. A stored type whose size is 0 is
        // refused as well.
        if (storedSize == 0 || elements * storedSize / ggml_blck_size(expected.type) != bytes) {
            return "tensor " + name + " has the wrong type";
        }
        // The data skipped is the planned size, which the check above has tied to the stored type.
        if (!reader.skip(bytes)) return "truncated tensor data";
    }
    // Every seen name was found in the plan and none was repeated, so equal counts mean each
    // planned name appeared.
    if (seen.size() != plan.size()) return "missing tensors";
    return {};
}

// Reads count length-prefixed entries. When wanted is given, each of its keys that occurs as a
// token is flipped to true; null skips this.
std::string vocabularyProblem(ModelStructureReader& reader, std::int32_t count, std::map<std::string, bool>* wanted) {
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t length = 0;
        std::string token;
        if (!reader.readInt(length)) return "truncated vocabulary";
        // A zero-length token is allowed.
        if (!within(length, 0, maximumTokenBytes)) return "bad vocabulary entry";
        if (!reader.readText(static_cast<std::size_t>(length), token)) return "truncated vocabulary";
        if (wanted != nullptr) {
            if (auto it = wanted->find(token); it != wanted->end()) it->second = true;
        }
    }
    return {};
}

// --- Whisper ---------------------------------------------------------------------------------

struct WhisperHeader {
    std::int32_t vocabulary, audioContext, audioState, audioHeads, audioLayers;
    std::int32_t textContext, textState, textHeads, textLayers, mels, fileType;
};

// Returns an empty string when the header fits what the plan and the library can build, otherwise
// the first rule broken.
std::string whisperHeaderProblem(const WhisperHeader& h) {
    // The special tokens sit at fixed ids above 50,000 and at most 100 languages are known.
    if (!within(h.vocabulary, 51864, 51866)) return "unsupported vocabulary size";
    if (!within(h.audioContext, 1, maximumContext) || !within(h.textContext, 1, maximumContext)) {
        return "bad context size";
    }
    // The plan uses a single width for encoder and decoder, so the text width must equal the audio
    // width.
    if (!within(h.audioState, 1, maximumWidth) || h.textState != h.audioState) return "bad model width";
    // Each head count must divide its width exactly, e.g. width 512 with 8 heads.
    if (!within(h.audioHeads, 1, h.audioState) || !within(h.textHeads, 1, h.textState) ||
        h.audioState % h.audioHeads != 0 || h.textState % h.textHeads != 0) {
        return "bad head count";
    }
    if (!within(h.audioLayers, 1, maximumLayers) || !within(h.textLayers, 1, maximumLayers)) return "bad layer count";
    if (!within(h.mels, 1, 512)) return "bad mel count";
    if (!weightType(h.fileType)) return "unsupported weight type";
    return {};
}

// Mirrors the tensors whisper.cpp's loader creates for this header, with n as the one model width;
// the header must already have passed whisperHeaderProblem.
TensorPlan whisperTensorPlan(const WhisperHeader& h) {
    const ggml_type w = *weightType(h.fileType);
    // Convolution weights are F16 unless the whole model is F32.
    const ggml_type conv = w == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const ggml_type f32 = GGML_TYPE_F32;
    const std::int64_t n = h.audioState;
    TensorPlan plan;
    auto add = [&](const std::string& name, ggml_type type, Shape shape) { plan.add(name, type, shape); };
    auto block = [&](TensorGroup& group, bool cross) {
        auto add = [&](const std::string& tail, ggml_type type, Shape shape) { group.tails[tail] = {type, shape}; };
        auto attention = [&](const std::string& a) {
            add(a + ".query.weight", w, {n, n, 1, 1});
            add(a + ".query.bias", f32, {n, 1, 1, 1});
            add(a + ".key.weight", w, {n, n, 1, 1});
            add(a + ".value.weight", w, {n, n, 1, 1});
            add(a + ".value.bias", f32, {n, 1, 1, 1});
            add(a + ".out.weight", w, {n, n, 1, 1});
            add(a + ".out.bias", f32, {n, 1, 1, 1});
        };
        for (const char* norm : {".attn_ln", ".mlp_ln"}) {
            add(std::string(norm) + ".weight", f32, {n, 1, 1, 1});
            add(std::string(norm) + ".bias", f32, {n, 1, 1, 1});
        }
        attention(".attn");
        if (cross) {
            add(".cross_attn_ln.weight", f32, {n, 1, 1, 1});
            add(".cross_attn_ln.bias", f32, {n, 1, 1, 1});
            attention(".cross_attn");
        }
        add(".mlp.0.weight", w, {n, 4 * n, 1, 1});
        add(".mlp.0.bias", f32, {4 * n, 1, 1, 1});
        add(".mlp.2.weight", w, {4 * n, n, 1, 1});
        add(".mlp.2.bias", f32, {n, 1, 1, 1});
    };
    add("encoder.positional_embedding", f32, {n, h.audioContext, 1, 1});
    add("encoder.conv1.weight", conv, {3, h.mels, n, 1});
    add("encoder.conv1.bias", f32, {1, n, 1, 1});
    add("encoder.conv2.weight", conv, {3, n, n, 1});
    add("encoder.conv2.bias", f32, {1, n, 1, 1});
    add("encoder.ln_post.weight", f32, {n, 1, 1, 1});
    add("encoder.ln_post.bias", f32, {n, 1, 1, 1});
    // The group's tails are filled right away, before the next call to group can move the vector.
    block(plan.group("encoder.blocks.", h.audioLayers), false);
    add("decoder.positional_embedding", f32, {n, h.textContext, 1, 1});
    // The embedding rows follow the header's vocabulary, not the number of tokens the file stores.
    add("decoder.token_embedding.weight", w, {n, h.vocabulary, 1, 1});
    add("decoder.ln.weight", f32, {n, 1, 1, 1});
    add("decoder.ln.bias", f32, {n, 1, 1, 1});
    block(plan.group("decoder.blocks.", h.textLayers), true);
    return plan;
}

// --- Parakeet --------------------------------------------------------------------------------

struct ParakeetHeader {
    std::int32_t vocabulary, audioContext, state, heads, layers, mels, fileType, fftSize;
    std::int32_t subsampling, subsamplingChannels, convolutionKernel, predictionWidth, predictionLayers;
    std::int32_t durations, maxTokensPerStep;
};

// Returns an empty string when the header fits, otherwise the first rule broken; the limits keep
// the library's graphs and buffers in range.
std::string parakeetHeaderProblem(const ParakeetHeader& h) {
    if (!within(h.vocabulary, 1, 1 << 20)) return "bad vocabulary size";
    // Each decoder state reserves logits for the whole context at once.
    if (!within(h.audioContext, 1, 1 << 20) ||
        std::int64_t{h.audioContext} * (std::int64_t{h.vocabulary} + 1) > (std::int64_t{1} << 28)) {
        return "bad context size";
    }
    if (!within(h.state, 1, maximumWidth) || !within(h.heads, 1, h.state) || h.state % h.heads != 0) {
        return "bad model width or head count";
    }
    if (!within(h.layers, 1, maximumParakeetLayers) || !within(h.predictionLayers, 1, maximumPredictionLayers)) {
        return "bad layer count";
    }
    // The subsampling is three fixed stride-2 stages over the mel bins.
    if (h.subsampling != 8 || !within(h.mels, 8, 1024) || h.mels % 8 != 0) return "unsupported subsampling";
    if (!within(h.subsamplingChannels, 1, maximumWidth) || !within(h.convolutionKernel, 1, 1024) ||
        !within(h.predictionWidth, 1, maximumWidth)) {
        return "bad layer width";
    }
    if (!within(h.fftSize, 2, 1 << 16)) return "bad FFT size";
    if (!within(h.durations, 1, 1024) || !within(h.maxTokensPerStep, 1, 1 << 16)) return "bad decoding settings";
    if (!weightType(h.fileType)) return "unsupported weight type";
    return {};
}

// Mirrors the tensors the Parakeet loader creates for this header; the header must already have
// passed parakeetHeaderProblem.
TensorPlan parakeetTensorPlan(const ParakeetHeader& h) {
    const ggml_type w = *weightType(h.fileType);
    const ggml_type f32 = GGML_TYPE_F32;
    const std::int64_t n = h.state, c = h.subsamplingChannels, d = h.predictionWidth;
    // The loader keeps the prediction and joint weights in F32 when the block type does not fit.
    const std::int64_t blockSize = ggml_blck_size(w);
    // With a block of 32, a prediction width of 640 keeps w, and 100 gives F32.
    const ggml_type prediction = blockSize > 1 && d % blockSize != 0 ? f32 : w;
    TensorPlan plan;
    auto add = [&](const std::string& name, ggml_type type, Shape shape) { plan.add(name, type, shape); };
    // Rows are the mel bins left after subsampling times the channels: 128 mels and 256 channels
    // give 16 × 256 = 4096.
    add("encoder.pre_encode.out.weight", w, {(h.mels / h.subsampling) * c, n, 1, 1});
    add("encoder.pre_encode.out.bias", f32, {n, 1, 1, 1});
    // These three convolutions have 3×3 kernels; the two below are 1×1 over all channels.
    for (const char* conv : {"0", "2", "5"}) {
        add(std::string("encoder.pre_encode.conv.") + conv + ".weight", f32, {3, 3, 1, c});
        add(std::string("encoder.pre_encode.conv.") + conv + ".bias", f32, {1, 1, c, 1});
    }
    for (const char* conv : {"3", "6"}) {
        add(std::string("encoder.pre_encode.conv.") + conv + ".weight", f32, {1, 1, c, c});
        add(std::string("encoder.pre_encode.conv.") + conv + ".bias", f32, {1, 1, c, 1});
    }
    {
        TensorGroup& layers = plan.group("encoder.layers.", h.layers);
        auto add = [&](const std::string& tail, ggml_type type, Shape shape) { layers.tails[tail] = {type, shape}; };
        for (const char* norm :
             {".norm_feed_forward1", ".norm_conv", ".norm_self_att", ".norm_feed_forward2", ".norm_out"}) {
            add(std::string(norm) + ".weight", f32, {n, 1, 1, 1});
            add(std::string(norm) + ".bias", f32, {n, 1, 1, 1});
        }
        for (const char* ff : {".feed_forward1", ".feed_forward2"}) {
            add(std::string(ff) + ".linear1.weight", w, {n, 4 * n, 1, 1});
            add(std::string(ff) + ".linear2.weight", w, {4 * n, n, 1, 1});
        }
        add(".conv.pointwise_conv1.weight", w, {n, 2 * n, 1, 1});
        add(".conv.depthwise_conv.weight", f32, {h.convolutionKernel, n, 1, 1});
        for (const char* bn : {"weight", "bias", "running_mean", "running_var"}) {
            add(std::string(".conv.batch_norm.") + bn, f32, {n, 1, 1, 1});
        }
        // A single 32-bit integer per layer.
        add(".conv.batch_norm.num_batches_tracked", GGML_TYPE_I32, {1, 1, 1, 1});
        add(".conv.pointwise_conv2.weight", w, {n, n, 1, 1});
        // heads divides n, as checked in the header, so each head's share is exact.
        add(".self_attn.pos_bias_u", f32, {n / h.heads, h.heads, 1, 1});
        add(".self_attn.pos_bias_v", f32, {n / h.heads, h.heads, 1, 1});
        for (const char* projection : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
            add(std::string(".self_attn.") + projection + ".weight", w, {n, n, 1, 1});
        }
    }
    // One row more than the vocabulary, for the blank token.
    add("decoder.prediction.embed.weight", prediction, {d, std::int64_t{h.vocabulary} + 1, 1, 1});
    const std::string lstm = "decoder.prediction.dec_rnn.lstm.";
    // An empty tail makes each name end in its layer number, as in weight_ih_l0 and weight_ih_l1.
    plan.group(lstm + "weight_ih_l", h.predictionLayers).tails[""] = {prediction, {d, 4 * d, 1, 1}};
    plan.group(lstm + "weight_hh_l", h.predictionLayers).tails[""] = {prediction, {d, 4 * d, 1, 1}};
    plan.group(lstm + "bias_h_l", h.predictionLayers).tails[""] = {f32, {4 * d, 1, 1, 1}};
    // One output per token, per duration, plus the blank.
    const std::int64_t jointOut = std::int64_t{h.vocabulary} + h.durations + 1;
    add("joint.pred.weight", prediction, {d, d, 1, 1});
    add("joint.pred.bias", f32, {d, 1, 1, 1});
    add("joint.enc.weight", w, {n, d, 1, 1});
    add("joint.enc.bias", f32, {d, 1, 1, 1});
    add("joint.joint_net.2.weight", prediction, {d, jointOut, 1, 1});
    add("joint.joint_net.2.bias", f32, {jointOut, 1, 1, 1});
    return plan;
}

}  // namespace

// With no record of skipped ranges.
std::string whisperModelProblem(std::span<const unsigned char> image) { return whisperModelProblem(image, nullptr); }

std::string parakeetModelProblem(std::span<const unsigned char> image) { return parakeetModelProblem(image, nullptr); }

std::string whisperModelProblem(std::span<const unsigned char> image, SkippedRanges* skipped) {
    // A reader over the bytes in memory, which records its skipped ranges in skipped when it is
    // not null.
    ModelStructureReader reader(image, skipped);
    return whisperModelProblem(reader);
}

std::string parakeetModelProblem(std::span<const unsigned char> image, SkippedRanges* skipped) {
    ModelStructureReader reader(image, skipped);
    return parakeetModelProblem(reader);
}

// Fields are read in the file's fixed order; reading stops at the first problem.
std::string whisperModelProblem(ModelStructureReader& reader) {
    std::uint32_t magic = 0;
    if (!reader.readUInt(magic) || magic != ggmlMagic) return "bad magic";
    WhisperHeader h{};
    for (std::int32_t* field : {&h.vocabulary, &h.audioContext, &h.audioState, &h.audioHeads, &h.audioLayers,
                                &h.textContext, &h.textState, &h.textHeads, &h.textLayers, &h.mels, &h.fileType}) {
        if (!reader.readInt(*field)) return "truncated header";
    }
    if (std::string problem = whisperHeaderProblem(h); !problem.empty()) return problem;

    // The spectrogram code reads a filter row per mel over the 201 bins of its 400-point FFT.
    std::int32_t filterMels = 0, filterBins = 0;
    if (!reader.readInt(filterMels) || !reader.readInt(filterBins)) return "truncated mel filters";
    if (filterMels != h.mels || filterBins != 201) return "mel filters do not fit the model";
    // Both counts are bounded by now, so the product is at most 512 × 201 four-byte values.
    if (!reader.skip(std::uint64_t{4} * static_cast<std::uint64_t>(filterMels * filterBins))) {
        return "truncated mel filters";
    }

    // Token ids must stay below the logits' count, and decoding looks up the " " token.
    std::int32_t tokenCount = 0;
    if (!reader.readInt(tokenCount)) return "truncated vocabulary";
    // At least one token, and no more than the header's vocabulary.
    if (!within(tokenCount, 1, h.vocabulary)) return "bad vocabulary size";
    // Set true by vocabularyProblem if any entry equals a single space.
    std::map<std::string, bool> wanted = {{" ", false}};
    if (std::string problem = vocabularyProblem(reader, tokenCount, &wanted); !problem.empty()) return problem;
    if (!wanted[" "]) return "vocabulary lacks the space token";

    // false: Whisper records are compared on three extents and the element count.
    return tensorsProblem(reader, whisperTensorPlan(h), false);
}

// Same walk as Whisper, with the window and durations added after the filters.
std::string parakeetModelProblem(ModelStructureReader& reader) {
    std::uint32_t magic = 0;
    if (!reader.readUInt(magic) || magic != ggmlMagic) return "bad magic";
    ParakeetHeader h{};
    for (std::int32_t* field : {&h.vocabulary, &h.audioContext, &h.state, &h.heads, &h.layers, &h.mels, &h.fileType,
                                &h.fftSize, &h.subsampling, &h.subsamplingChannels, &h.convolutionKernel,
                                &h.predictionWidth, &h.predictionLayers, &h.durations, &h.maxTokensPerStep}) {
        if (!reader.readInt(*field)) return "truncated header";
    }
    if (std::string problem = parakeetHeaderProblem(h); !problem.empty()) return problem;

    // The spectrogram code reads a filter row per mel over the FFT's bins, and centres the
    // window in the FFT frame, so the window may not be longer than the frame.
    std::int32_t filterMels = 0, filterBins = 0, windowLength = 0;
    if (!reader.readInt(filterMels) || !reader.readInt(filterBins)) return "truncated mel filters";
    // An FFT size of 512 needs 257 bins per filter row.
    if (filterMels != h.mels || filterBins != h.fftSize / 2 + 1) return "mel filters do not fit the model";
    if (!reader.skip(std::uint64_t{4} * static_cast<std::uint64_t>(filterMels) *
                     static_cast<std::uint64_t>(filterBins))) {
        return "truncated mel filters";
    }
    if (!reader.readInt(windowLength)) return "truncated window";
    if (!within(windowLength, 1, h.fftSize)) return "window does not fit the FFT size";
    if (!reader.skip(std::uint64_t{4} * static_cast<std::uint64_t>(windowLength))) return "truncated window";
    // One four-byte value per duration named in the header.
    if (!reader.skip(std::uint64_t{4} * static_cast<std::uint64_t>(h.durations))) return "truncated durations";

    // The blank token's id is the stored count; the logits are laid out by the header's count.
    std::int32_t tokenCount = 0;
    if (!reader.readInt(tokenCount)) return "truncated vocabulary";
    // Must equal the header's count exactly, since the logits are laid out by that count.
    if (tokenCount != h.vocabulary) return "vocabulary does not fit the model";
    if (std::string problem = vocabularyProblem(reader, tokenCount, nullptr); !problem.empty()) return problem;

    // true: Parakeet records must also match on the fourth extent.
    return tensorsProblem(reader, parakeetTensorPlan(h), true);
}

}  // namespace norvel2
