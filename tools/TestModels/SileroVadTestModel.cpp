/*
 * Writes a voice-activity detector model in the layout whisper.cpp's Silero loader reads. It
 * writes a header of name, version, window and context sizes and layer dimensions, then the
 * tensors in a fixed order. The STFT basis is computed so that the first stage yields a windowed
 * real spectrum. The encoder and LSTM weights are seeded random. The final convolution is random
 * or fixed according to the options' speech decision. Every value goes through one GgmlModelFile,
 * and commit is its last call.
 */
#include "TestModels/SileroVadTestModel.h"

#include <cmath>
#include <string>

namespace norvel2 {

namespace {

constexpr int32_t hidden = 128;
// Rows 0 to 128 hold the cosine parts and rows 129 to 257 the sine parts, in the same bin order.
constexpr int32_t stftRows = 258;  // real and imaginary parts of 129 bins
constexpr int32_t stftWidth = 256;
constexpr int32_t hop = 128;

struct EncoderLayer {
    int32_t in, out, kernel;
};
// Each layer's out matches the next layer's in. The first takes one channel per spectrum bin, and
// the last gives the 128 channels the LSTM takes.
constexpr EncoderLayer encoderLayers[] = {{129, 128, 3}, {128, 64, 3}, {64, 64, 3}, {64, 128, 3}};

}  // namespace

void writeSileroVadModel(const std::filesystem::path& path, const SileroVadModelOptions& o) {
    // A window shorter than one 256-sample STFT frame is refused. A context of zero is accepted;
    // only a negative one is refused.
    if (o.windowSamples < stftWidth || o.contextSamples < 0) {
        throw TestModelError("the detector needs a window of at least 256 samples");
    }
    GgmlModelFile file(path);
    file.writeInt32(ggmlFileMagic);
    file.writeString("silero-16k");
    for (int32_t part : {5, 1, 0}) {  // version 5.1.0
        file.writeInt32(part);
    }
    file.writeInt32(o.windowSamples);
    file.writeInt32(o.contextSamples);

    // The count comes first, so the reader knows how many in, out and kernel triples follow.
    file.writeInt32(static_cast<int32_t>(std::size(encoderLayers)));
    for (const EncoderLayer& layer : encoderLayers) {
        file.writeInt32(layer.in);
        file.writeInt32(layer.out);
        file.writeInt32(layer.kernel);
    }
    file.writeInt32(hop);     // the STFT stride, read as the LSTM input size
    file.writeInt32(hidden);  // LSTM width
    file.writeInt32(hidden);  // final convolution in
    file.writeInt32(1);       // final convolution out

    // A cosine and sine basis, so the first stage computes a real spectrum.
    std::vector<float> basis(static_cast<size_t>(stftWidth) * stftRows);
    for (int32_t row = 0; row < stftRows; ++row) {
        // The bin is taken modulo 129. Row 5 and row 134 therefore share bin 5, as its cosine and
        // its negated sine.
        const int32_t bin = row % (stftRows / 2);
        for (int32_t t = 0; t < stftWidth; ++t) {
            // Hann window: 0 at t = 0, rising to 1 at t = 128.
            const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * t / stftWidth);
            const double angle = 2.0 * M_PI * bin * t / stftWidth;
            basis[static_cast<size_t>(row) * stftWidth + t] =
                static_cast<float>(window * (row < stftRows / 2 ? std::cos(angle) : -std::sin(angle)));
        }
    }
    // Stored as 16-bit floats, so the computed basis loses precision in the file.
    file.writeTensor("_model.stft.forward_basis_buffer", TensorType::f16, {stftWidth, 1, stftRows}, basis);

    for (size_t i = 0; i < std::size(encoderLayers); ++i) {
        const EncoderLayer& layer = encoderLayers[i];
        const std::string prefix = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
        // Scaled by fan-in. The first layer's weights, for example, use 1 / sqrt(3 * 129) = 1 /
        // sqrt(387).
        file.writeRandomTensor(prefix + "weight", TensorType::f16, {layer.kernel, layer.in, layer.out}, o.seed,
                               1.0f / std::sqrt(static_cast<float>(layer.kernel * layer.in)));
        file.writeRandomTensor(prefix + "bias", TensorType::f32, {layer.out}, o.seed, 0.02f);
    }

    const float lstmScale = 1.0f / std::sqrt(static_cast<float>(hidden));
    // 4 * hidden = 512: the four LSTM gates of 128 each, stacked.
    file.writeRandomTensor("_model.decoder.rnn.weight_ih", TensorType::f32, {hidden, 4 * hidden}, o.seed, lstmScale);
    file.writeRandomTensor("_model.decoder.rnn.weight_hh", TensorType::f32, {hidden, 4 * hidden}, o.seed, lstmScale);
    file.writeRandomTensor("_model.decoder.rnn.bias_ih", TensorType::f32, {4 * hidden}, o.seed, 0.02f);
    file.writeRandomTensor("_model.decoder.rnn.bias_hh", TensorType::f32, {4 * hidden}, o.seed, 0.02f);

    // The output is sigmoid(weights . relu(lstm) + bias); with no weights the bias alone decides.
    if (o.decision == SpeechDecision::random) {
        file.writeRandomTensor("_model.decoder.decoder.2.weight", TensorType::f16, {hidden, 1}, o.seed, lstmScale);
        file.writeConstantTensor("_model.decoder.decoder.2.bias", TensorType::f32, {1}, 0.0f);
    } else {
        // With zero weights the output is sigmoid(±40). In float, sigmoid(40) rounds to 1, and
        // sigmoid(-40) is about 4e-18, which is effectively 0.
        file.writeConstantTensor("_model.decoder.decoder.2.weight", TensorType::f16, {hidden, 1}, 0.0f);
        file.writeConstantTensor("_model.decoder.decoder.2.bias", TensorType::f32, {1},
                                 o.decision == SpeechDecision::alwaysSpeech ? 40.0f : -40.0f);
    }
    // Called after the last tensor, so nothing is written after commit.
    file.commit();
}

}  // namespace norvel2
