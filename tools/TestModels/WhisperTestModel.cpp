#include "TestModels/WhisperTestModel.h"

#include <cmath>
#include <span>
#include <string>
#include <vector>

namespace norvel2 {

namespace {

constexpr int32_t textTokenCount = 50257;  // ordinary tokens; the special ones follow
constexpr int32_t melBinCount = 201;       // bins of the 400-point FFT whisper.cpp uses

// The ordinary tokens: every single byte (so any text can be tokenised), the two word-initial
// punctuation tokens whisper.cpp looks up when suppressing non-speech, made-up letter
// sequences, and an empty token last, as in the published multilingual vocabulary.
std::vector<std::string> textTokens(int32_t written) {
    std::vector<std::string> tokens;
    tokens.reserve(textTokenCount);
    for (int byte = 0; byte < 256; ++byte) {
        tokens.emplace_back(1, static_cast<char>(byte));
    }
    tokens.emplace_back(" -");
    tokens.emplace_back(" '");
    for (int32_t i = static_cast<int32_t>(tokens.size()); i < textTokenCount - 1; ++i) {
        std::string letters;
        for (int32_t n = i; n > 0; n /= 26) {
            letters.insert(letters.begin(), static_cast<char>('a' + n % 26));
        }
        tokens.push_back((i % 2 == 0 ? " " : "") + letters);
    }
    tokens.emplace_back();
    tokens.resize(static_cast<std::size_t>(written));
    return tokens;
}

void validate(const WhisperModelOptions& o) {
    auto positive = [](int32_t v) { return v > 0; };
    if (!positive(o.audioContext) || !positive(o.state) || !positive(o.audioHeads) || !positive(o.audioLayers) ||
        !positive(o.textContext) || !positive(o.textHeads) || !positive(o.textLayers) || !positive(o.melCount)) {
        throw TestModelError("whisper model dimensions must be positive");
    }
    if (o.vocabularySize < 51864) {
        throw TestModelError("whisper models need at least 51864 tokens");
    }
    if (o.writtenTextTokens < 256 || o.writtenTextTokens > textTokenCount) {
        throw TestModelError("a whisper model writes from the 256 single bytes to all 50257 text tokens");
    }
    if (o.state % o.audioHeads != 0 || o.state % o.textHeads != 0) {
        throw TestModelError("the model width must be a multiple of the head counts");
    }
    if (o.fourBit && o.state % 32 != 0) {
        throw TestModelError("4-bit matrices need a model width that is a multiple of 32");
    }
}

class WhisperWriter {
public:
    WhisperWriter(GgmlModelFile& file, const WhisperModelOptions& options)
        : file_(file),
          o_(options),
          matrixType_(options.fourBit         ? TensorType::q4_0
                      : options.halfPrecision ? TensorType::f16
                                              : TensorType::f32),
          convolutionType_(matrixType_ == TensorType::f32 ? TensorType::f32 : TensorType::f16) {}

    void write() {
        writeHeader();
        writeEncoder();
        writeDecoder();
    }

private:
    void writeHeader() {
        file_.writeInt32(ggmlFileMagic);
        for (int32_t value : {o_.vocabularySize, o_.audioContext, o_.state, o_.audioHeads, o_.audioLayers,
                              o_.textContext, o_.state, o_.textHeads, o_.textLayers, o_.melCount}) {
            file_.writeInt32(value);
        }
        // A quantized file type carries the quantization version (2) in its thousands.
        file_.writeInt32(o_.fourBit ? 2002 : o_.halfPrecision ? 1 : 0);

        file_.writeInt32(o_.melCount);
        file_.writeInt32(melBinCount);
        file_.writeFloats(melFilterBank(o_.melCount, melBinCount, 16000));

        const std::vector<std::string> tokens = textTokens(o_.writtenTextTokens);
        file_.writeInt32(static_cast<int32_t>(tokens.size()));
        for (const std::string& token : tokens) {
            file_.writeString(token);
        }
    }

    // Scaled by fan-in so activations stay in range through the layers.
    void matrix(const std::string& name, int64_t in, int64_t out) {
        file_.writeRandomTensor(name, matrixType_, {in, out}, o_.seed, 1.0f / std::sqrt(static_cast<float>(in)));
    }
    void bias(const std::string& name, int64_t size) {
        file_.writeRandomTensor(name, TensorType::f32, {size}, o_.seed, 0.02f);
    }
    void norm(const std::string& prefix) {
        file_.writeConstantTensor(prefix + ".weight", TensorType::f32, {o_.state}, 1.0f);
        file_.writeConstantTensor(prefix + ".bias", TensorType::f32, {o_.state}, 0.0f);
    }
    void attention(const std::string& prefix) {
        matrix(prefix + ".query.weight", o_.state, o_.state);
        bias(prefix + ".query.bias", o_.state);
        matrix(prefix + ".key.weight", o_.state, o_.state);
        matrix(prefix + ".value.weight", o_.state, o_.state);
        bias(prefix + ".value.bias", o_.state);
        matrix(prefix + ".out.weight", o_.state, o_.state);
        bias(prefix + ".out.bias", o_.state);
    }
    void feedForward(const std::string& prefix) {
        norm(prefix + ".mlp_ln");
        matrix(prefix + ".mlp.0.weight", o_.state, 4 * int64_t{o_.state});
        bias(prefix + ".mlp.0.bias", 4 * int64_t{o_.state});
        matrix(prefix + ".mlp.2.weight", 4 * int64_t{o_.state}, o_.state);
        bias(prefix + ".mlp.2.bias", o_.state);
    }

    void writeEncoder() {
        file_.writeRandomTensor("encoder.positional_embedding", TensorType::f32, {o_.state, o_.audioContext}, o_.seed,
                                0.1f);
        file_.writeRandomTensor("encoder.conv1.weight", convolutionType_, {3, o_.melCount, o_.state}, o_.seed,
                                1.0f / std::sqrt(3.0f * static_cast<float>(o_.melCount)));
        file_.writeRandomTensor("encoder.conv1.bias", TensorType::f32, {1, o_.state}, o_.seed, 0.02f);
        file_.writeRandomTensor("encoder.conv2.weight", convolutionType_, {3, o_.state, o_.state}, o_.seed,
                                1.0f / std::sqrt(3.0f * static_cast<float>(o_.state)));
        file_.writeRandomTensor("encoder.conv2.bias", TensorType::f32, {1, o_.state}, o_.seed, 0.02f);
        for (int32_t layer = 0; layer < o_.audioLayers; ++layer) {
            const std::string prefix = "encoder.blocks." + std::to_string(layer);
            norm(prefix + ".attn_ln");
            attention(prefix + ".attn");
            feedForward(prefix);
        }
        norm("encoder.ln_post");
    }

    int64_t endOfText() const { return o_.vocabularySize >= 51865 ? 50257 : 50256; }

    void writeDecoder() {
        file_.writeRandomTensor("decoder.positional_embedding", TensorType::f32, {o_.state, o_.textContext}, o_.seed,
                                0.1f);
        // The unsure decode needs the embedding and the final norm even in a hollow model.
        const bool chosenWeights = o_.behaviour == WhisperBehaviour::unsure;
        if (chosenWeights) file_.leaveTensorDataAsHoles(false);
        if (o_.behaviour == WhisperBehaviour::silent) {
            writeSilentEmbedding();
        } else if (o_.behaviour == WhisperBehaviour::unsure) {
            writeUnsureEmbedding();
        } else {
            writeRandomEmbedding();
        }
        if (chosenWeights) file_.leaveTensorDataAsHoles(o_.hollow);
        for (int32_t layer = 0; layer < o_.textLayers; ++layer) {
            const std::string prefix = "decoder.blocks." + std::to_string(layer);
            norm(prefix + ".attn_ln");
            attention(prefix + ".attn");
            norm(prefix + ".cross_attn_ln");
            attention(prefix + ".cross_attn");
            feedForward(prefix);
        }
        // The final norm's output has zero mean, so against an all-ones row it scores only
        // state * bias: a constant, whatever the input.
        if (chosenWeights) file_.leaveTensorDataAsHoles(false);
        file_.writeConstantTensor("decoder.ln.weight", TensorType::f32, {o_.state},
                                  o_.behaviour == WhisperBehaviour::random ? 1.0f : 0.0f);
        file_.writeConstantTensor("decoder.ln.bias", TensorType::f32, {o_.state}, finalBias());
        if (chosenWeights) file_.leaveTensorDataAsHoles(o_.hollow);
    }

    // Logits are the token embeddings times the final state. Random rows, scaled so the best
    // token clearly leads (a confident decode, no temperature fallback); the end-of-text row
    // scores a constant above what any random row reaches. Decoding therefore stops as soon as
    // end-of-text is allowed, after the first token or timestamp, instead of running to the
    // token limit, which made random models slow.
    void writeRandomEmbedding() {
        const float spread = randomEmbeddingScale * std::sqrt(static_cast<float>(o_.state) / 3.0f);
        const float endScore = 8.0f * spread;  // random scores stay within about 4.5 spreads
        const float endValue = endScore / (finalBias() * static_cast<float>(o_.state));
        const int64_t endFirst = endOfText() * o_.state;
        WeightStream stream(o_.seed, "decoder.token_embedding.weight");
        file_.writeGeneratedTensor("decoder.token_embedding.weight", matrixType_, {o_.state, o_.vocabularySize},
                                   [&](int64_t first, std::span<float> slice) {
                                       for (size_t i = 0; i < slice.size(); ++i) {
                                           const int64_t index = first + static_cast<int64_t>(i);
                                           const float random = stream.next() * randomEmbeddingScale;
                                           slice[i] =
                                               index >= endFirst && index < endFirst + o_.state ? endValue : random;
                                       }
                                   });
    }

    // With a zero final gain the state is the constant bias. Only the end-of-text token and,
    // second, the empty text token score; so decoding ends at once, and where end-of-text is
    // barred for the first token, the empty token comes first.
    void writeSilentEmbedding() {
        const int64_t emptyToken = textTokenCount - 1;
        const int64_t end = endOfText();
        file_.writeGeneratedTensor("decoder.token_embedding.weight", matrixType_, {o_.state, o_.vocabularySize},
                                   [&](int64_t first, std::span<float> slice) {
                                       for (size_t i = 0; i < slice.size(); ++i) {
                                           const int64_t row = (first + static_cast<int64_t>(i)) / o_.state;
                                           slice[i] = row == end ? 4.0f : row == emptyToken ? 2.0f : 0.0f;
                                       }
                                   });
    }

    // With a zero final gain the state is the constant bias, here 1, and every position scores
    // each token by the sum of its row: the first timestamp leads where only the first 50 are
    // allowed; then, with timestamps barred, one word leads the flat text tokens by too little
    // for a sure decode at temperature 0 (about 0.8 % of the probability, a mean log-probability
    // near -1.6 over the three tokens) but by far enough at 0.2; then the last timestamp
    // (30 s) outweighs every word and ends the audio. The timestamps are the vocabulary's last
    // 1501 tokens.
    void writeUnsureEmbedding() {
        const int64_t firstTimestamp = o_.vocabularySize - 1501;
        const int64_t lastTimestamp = o_.vocabularySize - 1;
        constexpr int64_t word = 1000;
        const float state = static_cast<float>(o_.state);
        file_.writeGeneratedTensor("decoder.token_embedding.weight", matrixType_, {o_.state, o_.vocabularySize},
                                   [&](int64_t first, std::span<float> slice) {
                                       for (size_t i = 0; i < slice.size(); ++i) {
                                           const int64_t row = (first + static_cast<int64_t>(i)) / o_.state;
                                           const float score = row == firstTimestamp  ? 12.0f
                                                               : row == word          ? 6.0f
                                                               : row == lastTimestamp ? 24.0f
                                                                                      : 0.0f;
                                           slice[i] = score / state;
                                       }
                                   });
    }

    // Large enough in the silent model that end-of-text wins by a wide, confident margin.
    float finalBias() const { return o_.behaviour == WhisperBehaviour::random ? 0.1f : 1.0f; }

    static constexpr float randomEmbeddingScale = 10.0f;

    GgmlModelFile& file_;
    const WhisperModelOptions& o_;
    TensorType matrixType_;
    TensorType convolutionType_;
};

}  // namespace

WhisperModelOptions WhisperModelOptions::production() {
    WhisperModelOptions options;
    options.state = 512;
    options.audioHeads = 8;
    options.audioLayers = 6;
    options.textHeads = 8;
    options.textLayers = 6;
    return options;
}

WhisperModelOptions WhisperModelOptions::beyondAnyMachine() {
    WhisperModelOptions options;
    options.writtenTextTokens = 256;
    options.state = 1 << 14;
    options.audioHeads = 16;
    options.audioLayers = 32;
    options.textHeads = 16;
    options.textLayers = 32;
    options.halfPrecision = false;
    options.hollow = true;
    return options;
}

void writeWhisperModel(const std::filesystem::path& path, const WhisperModelOptions& options) {
    validate(options);
    GgmlModelFile file(path);
    if (options.hollow) file.leaveTensorDataAsHoles();
    WhisperWriter(file, options).write();
    file.commit();
}

}  // namespace norvel2
