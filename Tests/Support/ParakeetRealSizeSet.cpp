/*
 * Writes Parakeet-shaped bundles at realistic sizes with random weights, all drawn from one seeded
 * mt19937. The set is a log-mel preprocessor (a windowed DFT done as a convolution, mel filters
 * and per-bin normalisation), a ConformerWriter encoder behind a three-stage stride-2 stem, a
 * two-layer LSTM decoder, and a joint with softmax, argmax and optional top-k. Every writer draws
 * from the same generator, so the call order in writeRealSizeParakeetSet decides each weight for a
 * given seed. fp16 programs keep fp32 inputs and outputs and cast at the edges through
 * inProgramType, inner and outputAsFp32. The joint makes encoder channel 0 drive the blank logit,
 * which steeredTokens uses to place tokens.
 */
#include "Support/ParakeetRealSizeSet.hpp"

#include "Support/ConformerWriter.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ParakeetModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace sonalith::testsupport {
namespace {

namespace fs = std::filesystem;
using B = ModelBundleBuilder;
using Blob = B::BlobStorage;

constexpr int64_t kWindowSamples = 240000;
constexpr int64_t kHop = 160;
constexpr int64_t kFftSize = 512;
constexpr int64_t kWindowLength = 400;
// This is the one-sided spectrum of a 512-point DFT: 512 / 2 + 1 bins.
constexpr int64_t kBins = kFftSize / 2 + 1;                 // 257
// With 256 reflected samples on each side, the valid stride-160 convolution yields (240512 - 512)
// / 160 + 1 = 1501 frames.
constexpr int64_t kMelFrames = kWindowSamples / kHop + 1;   // 1501
constexpr int64_t kMelBins = 128;
constexpr int64_t kStemChannels = 256;
constexpr int64_t kDecoderLayers = 2;

// Narrows a value for the builder's int lists; the values passed here fit in int32.
int32_t dim(int64_t value) { return static_cast<int32_t>(value); }

// Rows 0..256 hold the Hann-windowed cosine of each DFT bin, rows 257..513 the negated sine;
// the 400-sample window sits in the middle of the 512 taps.
std::vector<float> dftBases() {
    // The layout [514][512] matches the conv weight shape [2 * 257, 1, 512].
    std::vector<float> bases(static_cast<size_t>(2 * kBins * kFftSize), 0.0f);
    // (512 - 400) / 2 = 56, so taps 56..455 carry the window and the other taps stay 0.
    const int64_t offset = (kFftSize - kWindowLength) / 2;
    for (int64_t n = 0; n < kWindowLength; ++n) {
        // The Hann window divides by 400 rather than 399, so it is periodic over the window
        // length.
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kWindowLength);
        const int64_t tap = offset + n;
        for (int64_t k = 0; k < kBins; ++k) {
            // The angle uses the tap index, so the phase is measured from the start of the 512-tap
            // frame, not from the window.
            const double angle = 2.0 * std::numbers::pi * static_cast<double>(k * tap) / kFftSize;
            bases[static_cast<size_t>(k * kFftSize + tap)] = static_cast<float>(window * std::cos(angle));
            bases[static_cast<size_t>((kBins + k) * kFftSize + tap)] = static_cast<float>(-window * std::sin(angle));
        }
    }
    return bases;
}

// abs makes every filter weight non-negative, so mel power stays at or above 0 before the log.
fs::path writePreprocessor(const fs::path& folder, std::mt19937& random) {
    B b;
    std::vector<float> filters = randomValues(kMelBins * kBins, 1.0f / kBins, random);
    for (float& value : filters) value = std::abs(value);
    // Reflect padding by 256 on each side centres frame k on sample 160k. The conv emits real rows
    // then imaginary rows. Squaring, reshaping to [1, 2, 257, 1501] and summing axis 1 gives re² +
    // im². The log epsilon of 2^-24 is passed for zero power. Mean and variance are taken per mel
    // bin over all 1501 frames, including frames past audio_length.
    b.input("audio_signal", "fp32", {1, kWindowSamples})
        .input("audio_length", "int32", {1})
        .op("expand_dims", {{"x", "audio_signal"}, {"axes", b.ints({1})}}, {{"signal", "fp32", {1, 1, kWindowSamples}}})
        .op("pad", {{"x", "signal"}, {"pad", b.ints({0, 0, 0, 0, dim(kFftSize / 2), dim(kFftSize / 2)})}, {"mode", b.string("reflect")}},
            {{"centred", "fp32", {1, 1, kWindowSamples + kFftSize}}})
        .constFloats("dft", "fp32", {2 * kBins, 1, kFftSize}, dftBases(), Blob::weightFile)
        .op("conv", {{"x", "centred"}, {"weight", "dft"}, {"strides", b.ints({dim(kHop)})}, {"pad_type", b.string("valid")},
                     {"dilations", b.ints({1})}, {"groups", b.intScalar(1)}},
            {{"spectrum", "fp32", {1, 2 * kBins, kMelFrames}}})
        .op("square", {{"x", "spectrum"}}, {{"squares", "fp32", {1, 2 * kBins, kMelFrames}}})
        .op("reshape", {{"x", "squares"}, {"shape", b.ints({1, 2, dim(kBins), dim(kMelFrames)})}},
            {{"parts", "fp32", {1, 2, kBins, kMelFrames}}})
        .op("reduce_sum", {{"x", "parts"}, {"axes", b.ints({1})}, {"keep_dims", b.boolScalar(false)}},
            {{"power", "fp32", {1, kBins, kMelFrames}}})
        .constFloats("filters", "fp32", {kMelBins, kBins}, filters, Blob::weightFile)
        .op("matmul", {{"x", "filters"}, {"y", "power"}, {"transpose_x", b.boolScalar(false)}, {"transpose_y", b.boolScalar(false)}},
            {{"mel_power", "fp32", {1, kMelBins, kMelFrames}}})
        .op("log", {{"x", "mel_power"}, {"epsilon", b.floatScalar(std::ldexp(1.0f, -24))}}, {{"log_mel", "fp32", {1, kMelBins, kMelFrames}}})
        .op("reduce_mean", {{"x", "log_mel"}, {"axes", b.ints({2})}, {"keep_dims", b.boolScalar(true)}}, {{"mean", "fp32", {1, kMelBins, 1}}})
        .op("sub", {{"x", "log_mel"}, {"y", "mean"}}, {{"centred_mel", "fp32", {1, kMelBins, kMelFrames}}})
        .op("square", {{"x", "centred_mel"}}, {{"deviation", "fp32", {1, kMelBins, kMelFrames}}})
        .op("reduce_mean", {{"x", "deviation"}, {"axes", b.ints({2})}, {"keep_dims", b.boolScalar(true)}},
            {{"variance", "fp32", {1, kMelBins, 1}}})
        .op("rsqrt", {{"x", "variance"}, {"epsilon", b.floatScalar(1e-5f)}}, {{"inverse_deviation", "fp32", {1, kMelBins, 1}}})
        .op("mul", {{"x", "centred_mel"}, {"y", "inverse_deviation"}}, {{"mel", "fp32", {1, kMelBins, kMelFrames}}})
        .op("floor_div", {{"x", "audio_length"}, {"y", b.intScalar(kHop)}}, {{"hop_count", "int32", {1}}})
        .op("add", {{"x", "hop_count"}, {"y", b.intScalar(1)}}, {{"mel_length", "int32", {1}}})
        .output("mel")
        .output("mel_length");
    return b.write(folder / "Preprocessor.mlmodelc");
}

// A stride-2 3x3 convolution with padding 1 and its relu; `groups` equal to the channels makes
// it depthwise, and then a pointwise convolution follows.
std::string stemStage(B& b, ConformerWriter& writer, const std::string& x, const std::string& p, int64_t inChannels,
                      bool isDepthwise, std::vector<int64_t> outShape, const std::string& d) {
    // With groups equal to inChannels, the weight's second dimension is inChannels / groups = 1.
    // The init scale is 1/sqrt(9 x fan-in).
    const int64_t groups = isDepthwise ? inChannels : 1;
    writer.weight(p + "w", {kStemChannels, inChannels / groups, 3, 3}, 1.0f / std::sqrt(9.0f * static_cast<float>(inChannels / groups)));
    writer.weight(p + "b", {kStemChannels}, 0.01f);
    // Kernel 3, stride 2 and padding 1 give (L + 2 - 3) / 2 + 1 = (L - 1) / 2 + 1 per axis. This
    // matches halved, and outShape must agree with it: time 1501 → 751 → 376 → 188, mel 128 → 64 →
    // 32 → 16.
    b.op("conv", {{"x", x}, {"weight", p + "w"}, {"bias", p + "b"}, {"strides", b.ints({2, 2})}, {"pad_type", b.string("custom")},
                  {"pad", b.ints({1, 1, 1, 1})}, {"dilations", b.ints({1, 1})}, {"groups", b.intScalar(dim(groups))}},
         {{p + "conv", d, outShape}});
    std::string y = p + "conv";
    // The 1x1 pointwise convolution mixes the channels that the depthwise stage kept apart.
    if (isDepthwise) {
        writer.weight(p + "pw_w", {kStemChannels, kStemChannels, 1, 1}, 1.0f / std::sqrt(static_cast<float>(kStemChannels)));
        writer.weight(p + "pw_b", {kStemChannels}, 0.01f);
        b.op("conv", {{"x", y}, {"weight", p + "pw_w"}, {"bias", p + "pw_b"}, {"strides", b.ints({1, 1})}, {"pad_type", b.string("valid")},
                      {"dilations", b.ints({1, 1})}, {"groups", b.intScalar(1)}},
             {{p + "pw", d, outShape}});
        y = p + "pw";
    }
    // The op names derive from the prefix `p`, so each stage needs its own prefix. The returned
    // name feeds the next stage.
    b.op("relu", {{"x", y}}, {{p + "out", d, outShape}});
    return p + "out";
}

// mel_length -> encoder_length through the stem's three stride-2 stages: (L - 1) / 2 + 1 each.
void encoderLength(B& b) {
    // Applies the same formula as halved in int32 ops. Example: mel_length 9 → 5 → 3 → 2, and 1501
    // → 188.
    std::string length = "mel_length";
    for (int stage = 0; stage < 3; ++stage) {
        const std::string s = "len" + std::to_string(stage) + "_";
        b.op("sub", {{"x", length}, {"y", b.intScalar(1)}}, {{s + "less", "int32", {1}}})
            .op("floor_div", {{"x", s + "less"}, {"y", b.intScalar(2)}}, {{s + "half", "int32", {1}}})
            .op("add", {{"x", s + "half"}, {"y", b.intScalar(1)}}, {{s + "out", "int32", {1}}});
        length = s + "out";
    }
    // identity gives the last stage's value the output name "encoder_length".
    b.op("identity", {{"x", length}}, {{"encoder_length", "int32", {1}}});
}

// This is the host-side counterpart used for shapes. For L ≥ 1, C++ truncating division equals
// floor.
int64_t halved(int64_t length) { return (length - 1) / 2 + 1; }

// An fp32 input in the program's value type: cast when that type is fp16.
std::string inProgramType(B& b, const std::string& name, const std::string& dtype, const std::vector<int64_t>& shape) {
    if (dtype == "fp32") return name;
    // The "_t" suffix matches inner's naming, so later ops and outputAsFp32 find the cast value.
    b.op("cast", {{"x", name}, {"dtype", b.string(dtype)}}, {{name + "_t", dtype, shape}});
    return name + "_t";
}

// The name an output's value gets inside the program: the output's own name when the program
// computes in fp32, else a name that `outputAsFp32` casts to the output.
std::string inner(const std::string& name, const std::string& dtype) { return dtype == "fp32" ? name : name + "_t"; }

// The program must already have produced inner(name, dtype). In fp32, that value already carries
// the output name, so only the output is declared.
void outputAsFp32(B& b, const std::string& name, const std::string& dtype, const std::vector<int64_t>& shape) {
    if (dtype != "fp32") b.op("cast", {{"x", inner(name, dtype)}, {"dtype", b.string("fp32")}}, {{name, "fp32", shape}});
    b.output(name);
}

void decoderLayer(B& b, int layer, const std::string& input, const std::string& d, const std::string& h, const std::string& c,
                  std::mt19937& random) {
    const int64_t w = kRealSizeDecoderWidth;
    const float scale = 1.0f / std::sqrt(static_cast<float>(w));
    const std::string l = std::to_string(layer);
    // Each weight matrix has 4 x w rows, one block per gate. The initial states are named h0_<l>
    // and c0_<l>. The LSTM's final states are h<l> and c<l>, which the stacks in
    // writeRealSizeDecoder read.
    b.constFloats("w_ih" + l, d, {4 * w, w}, randomValues(4 * w * w, scale, random), Blob::weightFile)
        .constFloats("w_hh" + l, d, {4 * w, w}, randomValues(4 * w * w, scale, random), Blob::weightFile)
        .constFloats("bias" + l, d, {4 * w}, randomValues(4 * w, 0.1f, random), Blob::weightFile)
        .op("slice_by_size", {{"x", h}, {"begin", b.ints({layer, 0, 0})}, {"size", b.ints({1, 1, dim(w)})}}, {{"h3_" + l, d, {1, 1, w}}})
        .op("slice_by_size", {{"x", c}, {"begin", b.ints({layer, 0, 0})}, {"size", b.ints({1, 1, dim(w)})}}, {{"c3_" + l, d, {1, 1, w}}})
        .op("reshape", {{"x", "h3_" + l}, {"shape", b.ints({1, dim(w)})}}, {{"h0_" + l, d, {1, w}}})
        .op("reshape", {{"x", "c3_" + l}, {"shape", b.ints({1, dim(w)})}}, {{"c0_" + l, d, {1, w}}})
        .op("lstm",
            {{"x", input}, {"initial_h", "h0_" + l}, {"initial_c", "c0_" + l}, {"weight_ih", "w_ih" + l}, {"weight_hh", "w_hh" + l},
             {"bias", "bias" + l}, {"direction", b.string("forward")}, {"output_sequence", b.boolScalar(true)}},
            {{"y" + l, d, {1, 1, w}}, {"h" + l, d, {1, w}}, {"c" + l, d, {1, w}}});
}

// Channel 0 of the blocks' output [1, T, 1024] pushed far below zero on every `every`-th frame
// and far above it on the others, so a joint whose blank follows that channel emits a token on
// those frames; `every` of 0 leaves the output as it is.
std::string steeredTokens(B& b, const std::string& y, int64_t frames, int every, const std::string& d) {
    // Any `every` below 1, including 0, returns the input name unchanged.
    if (every < 1) return y;
    std::vector<float> steer(static_cast<size_t>(frames * kRealSizeEncoderWidth), 0.0f);
    // Index t x width is channel 0 of frame t in the row-major [1, frames, width] layout. Example:
    // every 4 gives -64 on frames 0, 4, 8 and +64 elsewhere.
    for (int64_t t = 0; t < frames; ++t) steer[static_cast<size_t>(t * kRealSizeEncoderWidth)] = t % every == 0 ? -64.0f : 64.0f;
    // The fixed names "token_steer" and "steered" allow one steering per program.
    b.constFloats("token_steer", d, {1, frames, kRealSizeEncoderWidth}, steer, Blob::weightFile)
        .op("add", {{"x", y}, {"y", "token_steer"}}, {{"steered", d, {1, frames, kRealSizeEncoderWidth}}});
    return "steered";
}

}  // namespace

// Three halvings of the mel frame count: 1501 → 751 → 376 → 188.
int64_t realSizeEncoderFrames(int64_t melFrames) { return halved(halved(halved(melFrames))); }

double writeRealSizeEncoder(const fs::path& bundle, const RealSizeEncoderOptions& options, std::mt19937& random) {
    const std::string& d = options.dtype;
    const int64_t melFrames = options.melFrames;
    const int64_t f1 = halved(melFrames), f2 = halved(f1), frames = halved(f2);
    // int8 weights select the v1_0 dialect; otherwise v1_3 is used.
    B b(options.int8Weights ? B::Dialect::v1_0 : B::Dialect::v1_3);
    ConformerWriter writer(
        b, ConformerShape{.frames = frames, .dtype = d, .relativePositions = true, .int8Weights = options.int8Weights}, random);
    // The inputs stay fp32 whatever the program type; inProgramType casts "mel" when needed.
    b.input("mel", "fp32", {1, kMelBins, melFrames}).input("mel_length", "int32", {1});
    const std::string mel = inProgramType(b, "mel", d, {1, kMelBins, melFrames});
    // The transpose and the new axis form a one-channel image of time by mel bin for the 2-D stem
    // convolutions.
    b.op("transpose", {{"x", mel}, {"perm", b.ints({0, 2, 1})}}, {{"mel_frames", d, {1, melFrames, kMelBins}}})
        .op("expand_dims", {{"x", "mel_frames"}, {"axes", b.ints({1})}}, {{"image", d, {1, 1, melFrames, kMelBins}}});
    // Only the first stage is a full convolution from 1 channel; the next two are depthwise plus
    // pointwise.
    std::string x = stemStage(b, writer, "image", "stem0_", 1, false, {1, kStemChannels, f1, 64}, d);
    x = stemStage(b, writer, x, "stem1_", kStemChannels, true, {1, kStemChannels, f2, 32}, d);
    x = stemStage(b, writer, x, "stem2_", kStemChannels, true, {1, kStemChannels, frames, 16}, d);
    // Moving time ahead of channels and flattening gives 256 x 16 = 4096 features per frame for
    // the linear projection.
    b.op("transpose", {{"x", x}, {"perm", b.ints({0, 2, 1, 3})}}, {{"stem_frames", d, {1, frames, kStemChannels, 16}}})
        .op("reshape", {{"x", "stem_frames"}, {"shape", b.ints({1, dim(frames), dim(kStemChannels * 16)})}},
            {{"stem_flat", d, {1, frames, kStemChannels * 16}}});
    const std::string projected = writer.linear("stem_flat", "stem_out_", kStemChannels * 16, kRealSizeEncoderWidth);
    const std::string y =
        steeredTokens(b, writer.blocks(projected, options.blocks, options.onBlockBuilt), frames, options.tokenEvery, d);
    // Transposing back to [1, width, frames] gives the layout the small set's encoder emits.
    b.op("transpose", {{"x", y}, {"perm", b.ints({0, 2, 1})}}, {{inner("encoder", d), d, {1, kRealSizeEncoderWidth, frames}}});
    outputAsFp32(b, "encoder", d, {1, kRealSizeEncoderWidth, frames});
    encoderLength(b);
    b.output("encoder_length");
    b.write(bundle);
    // Returns writer.flops for the requested block count; the bundle path is not returned.
    return writer.flops(options.blocks);
}

fs::path writeRealSizeDecoder(const fs::path& bundle, const std::string& d, std::mt19937& random) {
    B b;
    const int64_t w = kRealSizeDecoderWidth;
    b.input("targets", "int32", {1, 1})
        .input("target_length", "int32", {1})
        .input("h_in", "fp32", {kDecoderLayers, 1, w})
        .input("c_in", "fp32", {kDecoderLayers, 1, w});
    const std::string h = inProgramType(b, "h_in", d, {kDecoderLayers, 1, w});
    const std::string c = inProgramType(b, "c_in", d, {kDecoderLayers, 1, w});
    // gather picks the embedding row of each target id, giving [1, 1, w]. Layer 0 reads that row,
    // and layer 1 reads layer 0's output y0.
    b.constFloats("embedding", d, {kRealSizeTokens, w}, randomValues(kRealSizeTokens * w, 1.0f, random), Blob::weightFile)
        .op("gather", {{"x", "embedding"}, {"indices", "targets"}, {"axis", b.intScalar(0)}}, {{"x0", d, {1, 1, w}}});
    for (int layer = 0; layer < kDecoderLayers; ++layer) decoderLayer(b, layer, layer == 0 ? "x0" : "y0", d, h, c, random);
    // The two stacks join the LSTMs' final states along axis 0 into [2, 1, w], the layout of h_in
    // and c_in.
    b.op("transpose", {{"x", "y1"}, {"perm", b.ints({0, 2, 1})}}, {{inner("decoder", d), d, {1, w, 1}}})
        .op("stack", {{"values", "(h0, h1)"}, {"axis", b.intScalar(0)}}, {{inner("h_out", d), d, {kDecoderLayers, 1, w}}})
        .op("stack", {{"values", "(c0, c1)"}, {"axis", b.intScalar(0)}}, {{inner("c_out", d), d, {kDecoderLayers, 1, w}}});
    outputAsFp32(b, "decoder", d, {1, w, 1});
    outputAsFp32(b, "h_out", d, {kDecoderLayers, 1, w});
    outputAsFp32(b, "c_out", d, {kDecoderLayers, 1, w});
    return b.write(bundle);
}

fs::path writeRealSizeJoint(const fs::path& bundle, const std::string& d, std::mt19937& random, bool withTopK) {
    B b;
    const int64_t w = kRealSizeDecoderWidth;
    const int64_t e = kRealSizeEncoderWidth;
    // Token and duration logits come from one linear layer and are sliced apart afterwards.
    const int64_t logits = kRealSizeTokens + kRealSizeDurations;
    auto encoderWeight = randomValues(w * e, 1.0f / 32.0f, random);
    auto decoderWeight = randomValues(w * w, 1.0f / std::sqrt(static_cast<float>(w)), random);
    auto outputWeight = randomValues(logits * w, 1.0f / std::sqrt(static_cast<float>(w)), random);
    // Hidden unit 0 is relu(encoder channel 0) and drives the blank logit; duration bin 1 wins.
    std::fill_n(encoderWeight.begin(), e, 0.0f);
    encoderWeight[0] = 1.0f;
    std::fill_n(decoderWeight.begin(), w, 0.0f);
    outputWeight[static_cast<size_t>((kRealSizeTokens - 1) * w)] = 1000.0f;
    std::vector<float> outputBias(static_cast<size_t>(logits), 0.0f);
    outputBias[kRealSizeTokens + 1] = 100.0f;
    // token_id is the argmax of the token logits, token_prob the largest softmax probability, and
    // duration the argmax of the duration logits, each reshaped to [1, 1, 1].
    b.input("encoder_step", "fp32", {1, e, 1}).input("decoder_step", "fp32", {1, w, 1});
    const std::string encoderStep = inProgramType(b, "encoder_step", d, {1, e, 1});
    const std::string decoderStep = inProgramType(b, "decoder_step", d, {1, w, 1});
    b.constFloats("w_enc", d, {w, e}, encoderWeight, Blob::weightFile)
        .constFloats("w_dec", d, {w, w}, decoderWeight, Blob::weightFile)
        .constFloats("w_out", d, {logits, w}, outputWeight, Blob::weightFile)
        .constFloats("b_out", d, {logits}, outputBias, Blob::weightFile)
        .op("reshape", {{"x", encoderStep}, {"shape", b.ints({1, dim(e)})}}, {{"enc", d, {1, e}}})
        .op("reshape", {{"x", decoderStep}, {"shape", b.ints({1, dim(w)})}}, {{"dec", d, {1, w}}})
        .op("linear", {{"x", "enc"}, {"weight", "w_enc"}}, {{"enc_p", d, {1, w}}})
        .op("linear", {{"x", "dec"}, {"weight", "w_dec"}}, {{"dec_p", d, {1, w}}})
        .op("add", {{"x", "enc_p"}, {"y", "dec_p"}}, {{"joined", d, {1, w}}})
        .op("relu", {{"x", "joined"}}, {{"hidden", d, {1, w}}})
        .op("linear", {{"x", "hidden"}, {"weight", "w_out"}, {"bias", "b_out"}}, {{"logits", d, {1, logits}}})
        .op("slice_by_size", {{"x", "logits"}, {"begin", b.ints({0, 0})}, {"size", b.ints({1, dim(kRealSizeTokens)})}},
            {{"token_logits", d, {1, kRealSizeTokens}}})
        .op("slice_by_size", {{"x", "logits"}, {"begin", b.ints({0, dim(kRealSizeTokens)})}, {"size", b.ints({1, dim(kRealSizeDurations)})}},
            {{"duration_logits", d, {1, kRealSizeDurations}}})
        .op("softmax", {{"x", "token_logits"}, {"axis", b.intScalar(-1)}}, {{"probs", d, {1, kRealSizeTokens}}})
        .op("reduce_argmax", {{"x", "token_logits"}, {"axis", b.intScalar(-1)}, {"keep_dims", b.boolScalar(true)}}, {{"token", "int32", {1, 1}}})
        .op("reduce_max", {{"x", "probs"}, {"axes", b.ints({-1})}, {"keep_dims", b.boolScalar(true)}}, {{"prob", d, {1, 1}}})
        .op("reduce_argmax", {{"x", "duration_logits"}, {"axis", b.intScalar(-1)}, {"keep_dims", b.boolScalar(true)}}, {{"bin", "int32", {1, 1}}})
        .op("reshape", {{"x", "token"}, {"shape", b.ints({1, 1, 1})}}, {{"token_id", "int32", {1, 1, 1}}})
        .op("reshape", {{"x", "prob"}, {"shape", b.ints({1, 1, 1})}}, {{inner("token_prob", d), d, {1, 1, 1}}})
        .op("reshape", {{"x", "bin"}, {"shape", b.ints({1, 1, 1})}}, {{"duration", "int32", {1, 1, 1}}})
        .output("token_id");
    outputAsFp32(b, "token_prob", d, {1, 1, 1});
    b.output("duration");
    if (withTopK) {
        // The top kRealSizeTopK token logits are taken in descending order, with their int32
        // indices as top_k_ids.
        b.op("topk", {{"x", "token_logits"}, {"k", b.intScalar(dim(kRealSizeTopK))}, {"axis", b.intScalar(-1)}, {"ascending", b.boolScalar(false)}},
             {{"top_values", d, {1, kRealSizeTopK}}, {"top_indices", "int32", {1, kRealSizeTopK}}})
            .op("reshape", {{"x", "top_indices"}, {"shape", b.ints({1, 1, dim(kRealSizeTopK)})}}, {{"top_k_ids", "int32", {1, 1, kRealSizeTopK}}})
            .op("reshape", {{"x", "top_values"}, {"shape", b.ints({1, 1, dim(kRealSizeTopK)})}}, {{inner("top_k_logits", d), d, {1, 1, kRealSizeTopK}}})
            .output("top_k_ids");
        outputAsFp32(b, "top_k_logits", d, {1, 1, kRealSizeTopK});
    }
    return b.write(bundle);
}

std::vector<std::string> writeRealSizeParakeetSet(const fs::path& versionFolder, const RealSizeSetOptions& options) {
    // The work in units of one block's weights: writing the encoder's files takes about a quarter
    // of the time its blocks take to build, and the rest of the set about one block.
    const double encoderWrite = 0.25 * options.encoderBlocks;
    // Example with 24 blocks: encoderWrite is 6 and total is 31. Progress reaches 24/31 as the
    // blocks finish, 30/31 once the encoder is written, and 1 at the end.
    const double total = options.encoderBlocks + encoderWrite + 1.0;
    const auto progress = [&](double done) {
        if (options.onProgress) options.onProgress(done / total);
    };
    fs::create_directories(versionFolder);
    // The seed fixes every weight in the set, given the fixed order of the writer calls below.
    std::mt19937 random(options.seed);
    std::vector<std::string> written;
    written.push_back(writePreprocessor(versionFolder, random).filename().string());
    // The other encoder options keep their default member values. The call returns a flop count
    // rather than a path, so the name is pushed by hand.
    writeRealSizeEncoder(versionFolder / "Encoder.mlmodelc",
                         {.blocks = options.encoderBlocks,
                          .tokenEvery = options.tokenEvery,
                          .onBlockBuilt = [&](int built) { progress(built); }},
                         random);
    progress(options.encoderBlocks + encoderWrite);
    written.push_back("Encoder.mlmodelc");
    // The decoder and joint compute in fp16. The joint gets the v3 file name and top-k outputs.
    written.push_back(writeRealSizeDecoder(versionFolder / "Decoder.mlmodelc", "fp16", random).filename().string());
    written.push_back(writeRealSizeJoint(versionFolder / "JointDecisionv3.mlmodelc", "fp16", random, true).filename().string());
    const std::string vocabularyFile = "parakeet_vocab.json";
    // The vocabulary is the v3 text in array form.
    writeFile(versionFolder / vocabularyFile, parakeetVocabularyText(ParakeetSetVersion::v3));
    written.push_back(vocabularyFile);
    progress(total);
    return written;
}

}  // namespace sonalith::testsupport
