/*
 * Checks and loads the Silero voice-activity model for whisper.cpp, and reduces its per-window
 * speech probabilities to one value per chunk. The checks accept a single fixed architecture:
 * headerProblem reads the magic, model type, version and layer sizes, then tensorsProblem requires
 * each expected tensor exactly once with its exact type and shape. create passes
 * sileroModelProblem to CheckedModelLoad and turns load errors into VoiceActivityError.
 * processChunk calls the library's detection without reset, and resetStream calls
 * whisper_vad_reset_state on the same context.
 */
#include "Norvel2Engine/VoiceActivity/SileroVadModel.h"

#include "Norvel2Engine/CheckedModelLoad.h"
#include "Norvel2Engine/ComputeThreads.h"

#include <whisper.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>

namespace norvel2 {

namespace {

// Compared with the first 32-bit value of the image.
constexpr std::uint32_t kGgmlMagic = 0x67676d6c;
constexpr std::int32_t kWindowSamples = 512;  // the model's own window at 16 kHz
// Type codes as stored in tensor records; the data sizes are 4 bytes for F32 and 2 for F16.
constexpr std::int32_t kTypeF32 = 0;
constexpr std::int32_t kTypeF16 = 1;
// Far above the real model (about 0.9 MB); a larger file is not a Silero model.
constexpr std::uintmax_t kMaximumModelBytes = 64u * 1024u * 1024u;

// A tensor's stored type code and its extents, compared as a whole with each record.
struct SileroTensor {
    std::int32_t type;
    std::array<std::int64_t, 4> shape;  // ggml order, padded with 1
};

// The one architecture whisper.cpp's graph is written for; its loader does not check the
// dimensions it builds the graph from, so anything else must be refused here.
const std::map<std::string, SileroTensor>& expectedTensors() {
    // Built once on first use; C++ initialises a function-local static once, even across threads.
    static const std::map<std::string, SileroTensor> tensors = {
        {"_model.stft.forward_basis_buffer", {kTypeF16, {256, 1, 258, 1}}},
        {"_model.encoder.0.reparam_conv.weight", {kTypeF16, {3, 129, 128, 1}}},
        {"_model.encoder.0.reparam_conv.bias", {kTypeF32, {128, 1, 1, 1}}},
        {"_model.encoder.1.reparam_conv.weight", {kTypeF16, {3, 128, 64, 1}}},
        {"_model.encoder.1.reparam_conv.bias", {kTypeF32, {64, 1, 1, 1}}},
        {"_model.encoder.2.reparam_conv.weight", {kTypeF16, {3, 64, 64, 1}}},
        {"_model.encoder.2.reparam_conv.bias", {kTypeF32, {64, 1, 1, 1}}},
        {"_model.encoder.3.reparam_conv.weight", {kTypeF16, {3, 64, 128, 1}}},
        {"_model.encoder.3.reparam_conv.bias", {kTypeF32, {128, 1, 1, 1}}},
        {"_model.decoder.rnn.weight_ih", {kTypeF32, {128, 512, 1, 1}}},
        {"_model.decoder.rnn.weight_hh", {kTypeF32, {128, 512, 1, 1}}},
        {"_model.decoder.rnn.bias_ih", {kTypeF32, {512, 1, 1, 1}}},
        {"_model.decoder.rnn.bias_hh", {kTypeF32, {512, 1, 1, 1}}},
        {"_model.decoder.decoder.2.weight", {kTypeF16, {128, 1, 1, 1}}},
        {"_model.decoder.decoder.2.bias", {kTypeF32, {1, 1, 1, 1}}},
    };
    return tensors;
}

// The checks read through a ModelStructureReader, over bytes in memory or over the file itself.
std::string headerProblem(ModelStructureReader& reader) {
    std::int32_t magic = 0;
    // Read as signed and compared as unsigned.
    if (!reader.readInt(magic) || static_cast<std::uint32_t>(magic) != kGgmlMagic) return "bad magic";
    std::int32_t typeLength = 0;
    std::string type;
    // The type string is read and bounded to 256 bytes but not compared.
    if (!reader.readInt(typeLength) || typeLength < 0 || typeLength > 256 ||
        !reader.readText(static_cast<std::size_t>(typeLength), type)) {
        return "bad model type";
    }
    // Three version numbers are read past without being checked.
    std::int32_t version[3];
    for (auto& part : version) {
        if (!reader.readInt(part)) return "truncated header";
    }
    std::int32_t window = 0, context = 0, layers = 0;
    if (!reader.readInt(window) || !reader.readInt(context) || !reader.readInt(layers)) return "truncated header";
    // The context may range from 0 up to the window's 512 samples.
    if (window != kWindowSamples || context < 0 || context > window) return "unsupported window";
    if (layers != 4) return "unsupported encoder";
    // Input and output channels per encoder layer, matching the convolution shapes in
    // expectedTensors: layer 0 takes 129 in and gives 128 out.
    constexpr std::int32_t in[4] = {129, 128, 64, 64};
    constexpr std::int32_t out[4] = {128, 64, 64, 128};
    for (int i = 0; i < 4; ++i) {
        std::int32_t inChannels = 0, outChannels = 0, kernel = 0;
        if (!reader.readInt(inChannels) || !reader.readInt(outChannels) || !reader.readInt(kernel)) {
            return "truncated header";
        }
        if (inChannels != in[i] || outChannels != out[i] || kernel != 3) return "unsupported encoder";
    }
    std::int32_t lstmInput = 0, lstmHidden = 0, finalIn = 0, finalOut = 0;
    if (!reader.readInt(lstmInput) || !reader.readInt(lstmHidden) || !reader.readInt(finalIn) ||
        !reader.readInt(finalOut)) {
        return "truncated header";
    }
    // The recurrent layer and the final layer must use the sizes the tensors below hold.
    if (lstmInput != 128 || lstmHidden != 128 || finalIn != 128 || finalOut != 1) return "unsupported decoder";
    return {};
}

// Walks the records to the end of the image, as for the speech models, but each record must be one
// of the fixed tensors exactly.
std::string tensorsProblem(ModelStructureReader& reader) {
    const auto& expected = expectedTensors();
    std::map<std::string, bool> seen;
    while (reader.remaining() > 0) {
        std::int32_t dims = 0, nameLength = 0, type = 0;
        if (!reader.readInt(dims) || !reader.readInt(nameLength) || !reader.readInt(type)) {
            return "truncated tensor header";
        }
        if (dims < 1 || dims > 4 || nameLength < 1 || nameLength > 256) return "bad tensor header";
        std::array<std::int64_t, 4> shape = {1, 1, 1, 1};
        for (std::int32_t i = 0; i < dims; ++i) {
            std::int32_t extent = 0;
            if (!reader.readInt(extent)) return "truncated tensor header";
            if (extent < 1) return "bad tensor shape";
            shape[i] = extent;
        }
        std::string name;
        if (!reader.readText(static_cast<std::size_t>(nameLength), name)) return "truncated tensor name";
        const auto found = expected.find(name);
        if (found == expected.end()) return "unknown tensor";
        if (seen[name]) return "repeated tensor";
        seen[name] = true;
        // Type and all four extents must be equal.
        if (found->second.type != type || found->second.shape != shape) return "tensor does not fit the model";
        std::uint64_t elements = 1;
        for (auto extent : shape) elements *= static_cast<std::uint64_t>(extent);
        // Only F16 and F32 appear in expectedTensors, so the record's type is one of them here.
        const std::uint64_t bytes = elements * (type == kTypeF16 ? 2u : 4u);
        if (!reader.skip(static_cast<std::size_t>(bytes))) return "truncated tensor data";
    }
    // No repeats and only known names, so equal counts mean all were present.
    if (seen.size() != expected.size()) return "missing tensors";
    return {};
}

}  // namespace

std::string sileroModelProblem(std::span<const unsigned char> image) { return sileroModelProblem(image, nullptr); }

std::string sileroModelProblem(std::span<const unsigned char> image, SkippedRanges* skipped) {
    ModelStructureReader reader(image, skipped);
    return sileroModelProblem(reader);
}

// The header is read first, since the tensor records follow it.
std::string sileroModelProblem(ModelStructureReader& reader) {
    if (std::string problem = headerProblem(reader); !problem.empty()) return problem;
    return tensorsProblem(reader);
}

std::unique_ptr<SileroVadModel> SileroVadModel::create(const SpeechProbabilityModelSettings&,
                                                       const std::filesystem::path& directory) {
    const std::filesystem::path path = directory / kSileroModelFileName;
    whisper_vad_context_params params = whisper_vad_default_context_params();
    // Runs on the CPU with voiceActivityThreadCount threads.
    params.n_threads = voiceActivityThreadCount;
    params.use_gpu = false;
    whisper_vad_context* context = nullptr;
    try {
        // Files over 64 MB are refused before being read.
        CheckedModelLoad model(path, sileroModelProblem, kMaximumModelBytes);
        context = model.load<whisper_model_loader>(
            [&params](whisper_model_loader& loader) { return whisper_vad_init_with_params(&loader, params); },
            whisper_vad_free);
    } catch (const ModelLoadError& error) {
        // Load errors reach callers as voice-activity errors with the same message.
        throw VoiceActivityError(error.what());
    }
    // The model owns the context from here and frees it in its destructor.
    return std::unique_ptr<SileroVadModel>(new SileroVadModel(context));
}

SileroVadModel::SileroVadModel(whisper_vad_context* context) : context_(context) {}

SileroVadModel::~SileroVadModel() { whisper_vad_free(context_); }

void SileroVadModel::resetStream() { whisper_vad_reset_state(context_); }

float SileroVadModel::processChunk(std::span<const float> chunk) {
    // Empty chunks and chunks over kVadChunkSize are refused before the library sees them.
    if (chunk.empty() || chunk.size() > kVadChunkSize) throw VoiceActivityError("bad chunk size");
    // whisper.cpp leaves a window's slot untouched when its graph fails to compute; mark
    // the slots so stale values from the previous chunk cannot pass for fresh ones.
    if (float* previous = whisper_vad_probs(context_); previous != nullptr) {
        // A negative window count is treated as 0, so nothing is written.
        std::fill_n(previous, std::max(whisper_vad_n_probs(context_), 0), std::nanf(""));
    }
    if (!whisper_vad_detect_speech_no_reset(context_, chunk.data(), static_cast<int>(chunk.size()))) {
        throw VoiceActivityError("voice detection failed");
    }
    const int count = whisper_vad_n_probs(context_);
    const float* probabilities = whisper_vad_probs(context_);
    // One probability per started 512-sample window: 1000 samples give (1000 + 511) / 512 = 2, and
    // 512 give 1.
    const auto expected = static_cast<int>((chunk.size() + kWindowSamples - 1) / kWindowSamples);
    if (count != expected || probabilities == nullptr) throw VoiceActivityError("voice detection failed");
    // The chunk's probability is the highest of its 512-sample windows: a word shorter than
    // the chunk must still mark the chunk as speech, which an average would wash out.
    float highest = 0;
    for (int i = 0; i < count; ++i) {
        const float p = probabilities[i];
        // The NaN marks written above fail here, as does any value outside 0 to 1.
        if (!std::isfinite(p) || p < 0 || p > 1) throw VoiceActivityError("voice detection gave no probability");
        highest = std::max(highest, p);
    }
    // Zero only when every window reported zero.
    return highest;
}

std::unique_ptr<SpeechProbabilityModel> makeSileroVadModel(const SpeechProbabilityModelSettings& settings,
                                                           const std::filesystem::path& directory) {
    return SileroVadModel::create(settings, directory);
}

}  // namespace norvel2
