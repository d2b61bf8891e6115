/*
 * Writes a Parakeet TDT model file after checking the options. The header holds the magic, fifteen
 * int32 dimensions, a mel filter bank, a periodic Hann window, the durations and the vocabulary,
 * followed by every tensor in a fixed order: the pre-encode convolutions and projection, each
 * conformer layer, the LSTM prediction network and the joint network. Matrices get random weights
 * scaled by one over the square root of their input width, and norms get weight 1 and bias 0. For
 * the silent and repeating behaviours, a fixed bias alone decides the joint output. Each tensor's
 * values depend only on the seed and its name.
 */
#include "TestModels/ParakeetTestModel.h"

#include <cmath>
#include <string>

namespace norvel2 {

namespace {

const std::string wordStart = "\xE2\x96\x81";  // U+2581, the SentencePiece word marker

// Positivity is checked first, so the later divisions by heads and by the subsampling factor can
// never divide by zero.
void validate(const ParakeetModelOptions& o) {
    for (int32_t v :
         {o.vocabularySize, o.audioContext, o.state, o.heads, o.layers, o.melCount, o.fftSize, o.subsamplingFactor,
          o.subsamplingChannels, o.convolutionKernel, o.predictionWidth, o.predictionLayers, o.maxTokensPerStep}) {
        if (v <= 0) {
            throw TestModelError("parakeet model dimensions must be positive");
        }
    }
    if (o.vocabularySize < 4) {
        throw TestModelError("the parakeet vocabulary needs at least four tokens");
    }
    if (o.state % o.heads != 0) {
        throw TestModelError("the model width must be a multiple of the head count");
    }
    if (o.melCount % o.subsamplingFactor != 0) {
        throw TestModelError("the mel count must be a multiple of the subsampling factor");
    }
    if (o.subsamplingFactor != 8) {
        throw TestModelError("the library's subsampling has three stride-2 stages (factor 8)");
    }
    // writeParakeetModel starts its search for the longest duration at index 0, so the list must
    // not be empty.
    if (o.durations.empty()) {
        throw TestModelError("at least one duration is needed");
    }
    // repeatedToken indexes the joint bias directly, so it must fall within the vocabulary.
    if (o.behaviour == ParakeetBehaviour::repeatsToken &&
        (o.repeatedToken < 0 || o.repeatedToken >= o.vocabularySize)) {
        throw TestModelError("the repeated token must be in the vocabulary");
    }
}

}  // namespace

// After the three special tokens, entry i alternates between the word-start marker plus a letter
// (i even) and the bare letter (i odd), and the letter advances every two entries. A size of 8
// gives <unk>, <s>, </s>, ▁a, a, ▁b, b, ▁c. After 52 entries the letters restart with a round
// number appended, so entry 52 is "▁a1".
std::vector<std::string> parakeetTestVocabulary(int32_t vocabularySize) {
    std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
    for (int i = 0; static_cast<int32_t>(tokens.size()) < vocabularySize; ++i) {
        const char letter = static_cast<char>('a' + (i / 2) % 26);
        const int round = i / 52;
        std::string token = i % 2 == 0 ? wordStart + letter : std::string(1, letter);
        if (round > 0) {
            token += std::to_string(round);
        }
        tokens.push_back(token);
    }
    // Needed only when the size is below 3, where it trims the special tokens: a size of 2 keeps
    // <unk> and <s>.
    tokens.resize(static_cast<size_t>(vocabularySize));
    return tokens;
}

// Only the listed fields change; subsamplingFactor, durations, seed and behaviour keep their
// defaults.
ParakeetModelOptions ParakeetModelOptions::production() {
    ParakeetModelOptions options;
    options.vocabularySize = 8192;
    options.audioContext = 5000;
    options.state = 1024;
    options.heads = 8;
    options.layers = 24;
    options.melCount = 128;
    options.fftSize = 512;
    options.subsamplingChannels = 256;
    options.convolutionKernel = 9;
    options.predictionWidth = 640;
    options.predictionLayers = 2;
    options.maxTokensPerStep = 10;
    options.halfPrecision = true;
    return options;
}

// All fields other than state, heads, layers and hollow keep the tiny defaults, including 32-bit
// matrices and a 32-token vocabulary.
ParakeetModelOptions ParakeetModelOptions::beyondAnyMachine() {
    ParakeetModelOptions options;
    options.state = 1 << 14;
    options.heads = 16;
    options.layers = 32;
    options.hollow = true;
    return options;
}

void writeParakeetModel(const std::filesystem::path& path, const ParakeetModelOptions& o) {
    validate(o);
    const auto seed = o.seed;
    const int64_t state = o.state;
    const int64_t channels = o.subsamplingChannels;
    const int64_t width = o.predictionWidth;
    const int64_t durationCount = static_cast<int64_t>(o.durations.size());
    // With the defaults this is 32 + 1 + 5 = 38: tokens 0 to 31, blank at 32, and durations at 33
    // to 37.
    const int64_t jointOut = o.vocabularySize + 1 + durationCount;  // tokens, blank, durations
    // Defaults give (16 / 8) * 4 = 8 features; production gives (128 / 8) * 256 = 4096.
    const int64_t preEncodeFeatures = (o.melCount / o.subsamplingFactor) * channels;
    // An FFT of 64 gives 33 bins; 512 gives 257.
    const int32_t binCount = o.fftSize / 2 + 1;

    GgmlModelFile file(path);
    // Set before any tensor, so every tensor is hollow; the header, filter bank, window, durations
    // and vocabulary are still written in full.
    if (o.hollow) file.leaveTensorDataAsHoles();
    file.writeInt32(ggmlFileMagic);
    const TensorType matrixType = o.halfPrecision ? TensorType::f16 : TensorType::f32;
    // halfPrecision goes out as 1 or 0, and the duration count is written here, so a reader knows
    // how many uint32 durations follow the window.
    for (int32_t value :
         {o.vocabularySize, o.audioContext, o.state, o.heads, o.layers, o.melCount, o.halfPrecision ? 1 : 0, o.fftSize,
          o.subsamplingFactor, o.subsamplingChannels, o.convolutionKernel, o.predictionWidth, o.predictionLayers,
          static_cast<int32_t>(durationCount), o.maxTokensPerStep}) {
        file.writeInt32(value);
    }

    file.writeInt32(o.melCount);
    file.writeInt32(binCount);
    file.writeFloats(melFilterBank(o.melCount, binCount, 16000));

    std::vector<float> window(static_cast<size_t>(o.fftSize));
    // Dividing by fftSize rather than fftSize - 1 makes the window periodic: with 64 points, i = 0
    // gives 0, i = 16 gives 0.5 and i = 32 gives 1.
    for (int32_t i = 0; i < o.fftSize; ++i) {
        window[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / o.fftSize));
    }
    file.writeInt32(o.fftSize);
    file.writeFloats(window);

    for (uint32_t duration : o.durations) {
        file.writeUInt32(duration);
    }

    const std::vector<std::string> tokens = parakeetTestVocabulary(o.vocabularySize);
    file.writeInt32(o.vocabularySize);
    for (const std::string& token : tokens) {
        file.writeString(token);
    }

    const auto f32 = TensorType::f32;
    // Extents are {in, out}, innermost first; the scale 1/sqrt(in) is 0.25 for in = 16 and 1/32
    // for in = 1024.
    auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
        file.writeRandomTensor(name, matrixType, {in, out}, seed, 1.0f / std::sqrt(static_cast<float>(in)));
    };
    auto small = [&](const std::string& name, std::vector<int64_t> extents) {
        file.writeRandomTensor(name, f32, extents, seed, 0.02f);
    };
    // Every norm has the model width, and its weight 1 and bias 0 leave the normalized values
    // unscaled and unshifted.
    auto norm = [&](const std::string& prefix) {
        file.writeConstantTensor(prefix + ".weight", f32, {state}, 1.0f);
        file.writeConstantTensor(prefix + ".bias", f32, {state}, 0.0f);
    };

    matrix("encoder.pre_encode.out.weight", preEncodeFeatures, state);
    small("encoder.pre_encode.out.bias", {state});
    for (const char* conv : {"0", "2", "5"}) {  // 3x3 stages
        const std::string prefix = std::string("encoder.pre_encode.conv.") + conv;
        // All three 3x3 kernels share extents {3, 3, 1, channels}, scaled by 1/3, one over the
        // square root of their nine taps.
        file.writeRandomTensor(prefix + ".weight", f32, {3, 3, 1, channels}, seed, 1.0f / 3.0f);
        small(prefix + ".bias", {1, 1, channels, 1});
    }
    for (const char* conv : {"3", "6"}) {  // pointwise stages
        const std::string prefix = std::string("encoder.pre_encode.conv.") + conv;
        // Scaled by 1/sqrt(channels), which is 0.5 with the default four channels.
        file.writeRandomTensor(prefix + ".weight", f32, {1, 1, channels, channels}, seed,
                               1.0f / std::sqrt(static_cast<float>(channels)));
        small(prefix + ".bias", {1, 1, channels, 1});
    }

    for (int32_t layer = 0; layer < o.layers; ++layer) {
        const std::string p = "encoder.layers." + std::to_string(layer);
        norm(p + ".norm_feed_forward1");
        matrix(p + ".feed_forward1.linear1.weight", state, 4 * state);
        matrix(p + ".feed_forward1.linear2.weight", 4 * state, state);

        norm(p + ".norm_conv");
        matrix(p + ".conv.pointwise_conv1.weight", state, 2 * state);
        file.writeRandomTensor(p + ".conv.depthwise_conv.weight", f32, {o.convolutionKernel, state}, seed,
                               1.0f / std::sqrt(static_cast<float>(o.convolutionKernel)));
        file.writeConstantTensor(p + ".conv.batch_norm.weight", f32, {state}, 1.0f);
        file.writeConstantTensor(p + ".conv.batch_norm.bias", f32, {state}, 0.0f);
        file.writeConstantTensor(p + ".conv.batch_norm.running_mean", f32, {state}, 0.0f);
        file.writeConstantTensor(p + ".conv.batch_norm.running_var", f32, {state}, 1.0f);
        // A one-element i32 tensor holding 0, converted through the rounding path of writeValues.
        file.writeConstantTensor(p + ".conv.batch_norm.num_batches_tracked", TensorType::i32, {1}, 0.0f);
        matrix(p + ".conv.pointwise_conv2.weight", state, state);

        norm(p + ".norm_self_att");
        // Extents {state / heads, heads}, {8, 2} with the defaults; validate guarantees the
        // division is exact.
        small(p + ".self_attn.pos_bias_u", {state / o.heads, o.heads});
        small(p + ".self_attn.pos_bias_v", {state / o.heads, o.heads});
        for (const char* projection : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
            matrix(p + ".self_attn." + projection + ".weight", state, state);
        }

        norm(p + ".norm_feed_forward2");
        matrix(p + ".feed_forward2.linear1.weight", state, 4 * state);
        matrix(p + ".feed_forward2.linear2.weight", 4 * state, state);
        norm(p + ".norm_out");
    }

    // One embedding row per token plus one for the blank, {8, 33} with the defaults, drawn at
    // scale 1.
    file.writeRandomTensor("decoder.prediction.embed.weight", matrixType, {width, int64_t{o.vocabularySize} + 1}, seed,
                           1.0f);
    for (int32_t layer = 0; layer < o.predictionLayers; ++layer) {
        const std::string p = "decoder.prediction.dec_rnn.lstm.";
        const std::string index = std::to_string(layer);
        matrix(p + "weight_ih_l" + index, width, 4 * width);
        matrix(p + "weight_hh_l" + index, width, 4 * width);
        small(p + "bias_h_l" + index, {4 * width});
    }

    matrix("joint.pred.weight", width, width);
    small("joint.pred.bias", {width});
    matrix("joint.enc.weight", state, width);
    small("joint.enc.bias", {width});
    if (o.behaviour == ParakeetBehaviour::random) {
        matrix("joint.joint_net.2.weight", width, jointOut);
        small("joint.joint_net.2.bias", {jointOut});
    } else {
        // No weights: the bias alone picks the token (or blank) and the longest duration.
        file.writeConstantTensor("joint.joint_net.2.weight", matrixType, {width, jointOut}, 0.0f);
        std::vector<float> bias(static_cast<size_t>(jointOut), 0.0f);
        // Silent chooses index vocabularySize, the blank; with the defaults, bias[32] = 10 and the
        // longest duration (index 4) sets bias[33 + 4] = 10.
        const int64_t chosen = o.behaviour == ParakeetBehaviour::silent ? o.vocabularySize : o.repeatedToken;
        bias[static_cast<size_t>(chosen)] = 10.0f;
        size_t longest = 0;
        for (size_t i = 1; i < o.durations.size(); ++i) {
            // Strict comparison keeps the first of several equally long durations.
            if (o.durations[i] > o.durations[longest]) {
                longest = i;
            }
        }
        bias[static_cast<size_t>(o.vocabularySize + 1) + longest] = 10.0f;
        file.writeTensor("joint.joint_net.2.bias", f32, {jointOut}, bias);
    }
    // Any exception before this point leaves the object uncommitted, so its destructor deletes the
    // partial file.
    file.commit();
}

}  // namespace norvel2
