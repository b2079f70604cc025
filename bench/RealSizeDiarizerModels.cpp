/*
 * Builds the real-size diarization model bundles with random weights through ModelBundleBuilder,
 * and a two-speaker test signal. NetworkWriter holds the builder and one shared random engine, and
 * gives its two subclasses fan-in-scaled weights and conv, unary and binary op helpers.
 * SegmenterWriter turns a waveform window into per-frame 7-class log probabilities; EmbedderWriter
 * turns waveforms and a frame mask into 256-value embeddings through an in-graph log-mel front end
 * built from the constant matrices of dftBasis, melFilters and resampling. writePldaRho adds the
 * PLDA front-end bundle. Every writer draws from the caller's engine in call order, so the order
 * of calls in the two public set writers decides which weights each bundle gets.
 */
#include "RealSizeDiarizerModels.hpp"

#include "Support/ConformerWriter.hpp"
#include "Support/DiarizerModelSet.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/OfflineDiarizerModelSet.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace sonalith::benchsupport {
namespace {

using testsupport::ModelBundleBuilder;
using Blob = ModelBundleBuilder::BlobStorage;
using Shape = std::vector<int64_t>;

constexpr int64_t kSamples = testsupport::kDiarizerWindowSamples;
constexpr int64_t kFrames = testsupport::kDiarizerFrames;
constexpr int64_t kLstm = 128;
constexpr int64_t kWindow = 400;  // 25 ms
constexpr int64_t kHop = 160;     // 10 ms
// 201 bins: the non-negative frequencies of a 400-point real DFT, from bin 0 up to and including
// the Nyquist bin.
constexpr int64_t kBins = kWindow / 2 + 1;
constexpr int64_t kMels = 80;
// With a 160,000-sample window, (160,000 − 400) / 160 is 997 in integer division, and adding one
// gives 998; a trailing part window is dropped, matching the 'valid' DFT convolution.
constexpr int64_t kMelFrames = (kSamples - kWindow) / kHop + 1;  // 998
constexpr int64_t kEmbedding = 256;

// Shared by both writers: random weights scaled by their fan-in, and the usual conv arguments.
class NetworkWriter {
public:
    NetworkWriter(ModelBundleBuilder& builder, std::mt19937& random) : b_(builder), random_(random) {}

protected:
    // The value count is the product of the shape's dimensions and the spread is 1/√fanIn, so a
    // fan-in of 400 gives 0.05. Values go to the weight file storage.
    void weight(const std::string& name, Shape shape, int64_t fanIn) {
        int64_t count = 1;
        for (int64_t dimension : shape) count *= dimension;
        b_.constFloats(name, "fp32", std::move(shape),
                       testsupport::randomValues(count, 1.0f / std::sqrt(static_cast<float>(fanIn)), random_),
                       Blob::weightFile);
    }

    // conv with its weight and bias made here; `out` is the result's shape.
    std::string conv(const std::string& x, const std::string& name, Shape weightShape, std::vector<int32_t> strides,
                     const char* padType, Shape out) {
        // Fan-in is the product of every weight dimension after the output channels: {60, 80, 5}
        // gives 400 and {80, 1, 251} gives 251. The bias uses the same fan-in.
        int64_t fanIn = 1;
        for (size_t d = 1; d < weightShape.size(); ++d) fanIn *= weightShape[d];
        const int64_t channels = weightShape[0];
        // One dilation of 1 per stride entry, so 1-D and 2-D convolutions both get a list of the
        // right length.
        std::vector<int32_t> dilations(strides.size(), 1);
        weight(name + "_w", std::move(weightShape), fanIn);
        weight(name + "_b", {channels}, fanIn);
        b_.op("conv", {{"x", x}, {"weight", name + "_w"}, {"bias", name + "_b"}, {"strides", b_.ints(strides)},
                       {"pad_type", b_.string(padType)}, {"dilations", b_.ints(dilations)}, {"groups", b_.intScalar(1)}},
              {{name, "fp32", std::move(out)}});
        // Returns the op's output name so calls can be chained; the output shape is declared by
        // the caller, not inferred.
        return name;
    }

    // Adds one op whose single output is named `name` with the declared shape, and returns that
    // name for the next call.
    std::string unary(const char* op, const std::string& x, const std::string& name, Shape shape) {
        b_.op(op, {{"x", x}}, {{name, "fp32", std::move(shape)}});
        return name;
    }

    std::string binary(const char* op, const std::string& x, const std::string& y, const std::string& name, Shape shape) {
        b_.op(op, {{"x", x}, {"y", y}}, {{name, "fp32", std::move(shape)}});
        return name;
    }

    // References only: the builder and engine must outlive the writer, and every weight drawn
    // advances the caller's engine.
    ModelBundleBuilder& b_;
    std::mt19937& random_;
};

// `batch` windows per prediction: 1, or -1 for a flexible batch of 1 to 32. With `levelGuided`
// the tiny offline set's level scores are added to the network's (which are scaled down), so the
// classes follow the recording's levels and a benchmark sees speech where its audio has it.
class SegmenterWriter : public NetworkWriter {
public:
    SegmenterWriter(ModelBundleBuilder& builder, std::mt19937& random, int64_t batch = 1, bool levelGuided = false)
        : NetworkWriter(builder, random), batch_(batch), levelGuided_(levelGuided) {}

    void write() {
        // A batch of -1 declares a flexible first dimension; inputRange then bounds it to 1–32
        // while the channel and sample dimensions stay fixed.
        b_.input("audio", "fp32", {batch_, 1, kSamples});
        if (batch_ < 0) b_.inputRange("audio", {{1, 32}, {1, 1}, {kSamples, kSamples}});
        std::string x = unary("instance_norm", "audio", "waveform_norm", {batch_, 1, kSamples});
        // 251-tap filters with stride 10 over 160,000 samples give (160,000 − 251) / 10 + 1 =
        // 15,975 outputs.
        x = conv(x, "sinc", {80, 1, 251}, {10}, "valid", {batch_, 80, 15975});
        x = unary("abs", x, "sinc_abs", {batch_, 80, 15975});
        // Each front block pools by 3 and drops the remainder: 15,975 → 5,325; the 5-tap conv
        // gives 5,321 → 1,773; the next gives 1,769 → 589, which must equal kFrames for the
        // declared shapes to hold.
        x = frontBlock(x, "front0", 80, 5325);
        x = conv(x, "conv1", {60, 80, 5}, {1}, "valid", {batch_, 60, 5321});
        x = frontBlock(x, "front1", 60, 1773);
        x = conv(x, "conv2", {60, 60, 5}, {1}, "valid", {batch_, 60, 1769});
        x = frontBlock(x, "front2", 60, kFrames);
        // Time-major [frames, batch, channels] is the layout handed to the lstm op; the classifier
        // transposes back to batch-major.
        b_.op("transpose", {{"x", x}, {"perm", b_.ints({2, 0, 1})}}, {{"steps", "fp32", {kFrames, batch_, 60}}});
        x = "steps";
        int64_t width = 60;
        // The first layer reads the 60 front-end channels; each later layer reads the 256 values
        // of both directions.
        for (int layer = 0; layer < 4; ++layer) {
            x = bidirectional(x, "lstm" + std::to_string(layer), width);
            width = 2 * kLstm;
        }
        classifier(x);
    }

private:
    // Max pooling with ceil_mode false drops a trailing part window, then instance normalisation
    // and leaky ReLU keep the pooled shape.
    std::string frontBlock(const std::string& x, const std::string& name, int64_t channels, int64_t pooled) {
        b_.op("max_pool", {{"x", x}, {"kernel_sizes", b_.ints({3})}, {"strides", b_.ints({3})}, {"pad_type", b_.string("valid")},
                           {"ceil_mode", b_.boolScalar(false)}},
              {{name + "_pool", "fp32", {batch_, channels, pooled}}});
        const std::string normed = unary("instance_norm", name + "_pool", name + "_norm", {batch_, channels, pooled});
        return unary("leaky_relu", normed, name + "_out", {batch_, channels, pooled});
    }

    // Each direction gets its own input, recurrent and bias weights with 4 × 128 rows, all scaled
    // by 1/√128 whatever the input width; the "_back" names are what the op's backward arguments
    // refer to.
    std::string bidirectional(const std::string& x, const std::string& name, int64_t input) {
        for (const char* suffix : {"", "_back"}) {
            weight(name + "_ih" + suffix, {4 * kLstm, input}, kLstm);
            weight(name + "_hh" + suffix, {4 * kLstm, kLstm}, kLstm);
            weight(name + "_b" + suffix, {4 * kLstm}, kLstm);
        }
        b_.op("lstm", {{"x", x}, {"weight_ih", name + "_ih"}, {"weight_hh", name + "_hh"}, {"bias", name + "_b"},
                       {"weight_ih_back", name + "_ih_back"}, {"weight_hh_back", name + "_hh_back"},
                       {"bias_back", name + "_b_back"}, {"direction", b_.string("bidirectional")},
                       {"output_sequence", b_.boolScalar(true)}},
              {{name, "fp32", {kFrames, batch_, 2 * kLstm}}});
        return name;
    }

    // Applies to [frames, batch, in] and declares [frames, batch, out]; weight and bias both use
    // `in` as fan-in.
    std::string linear(const std::string& x, const std::string& name, int64_t in, int64_t out) {
        weight(name + "_w", {out, in}, in);
        weight(name + "_b", {out}, in);
        b_.op("linear", {{"x", x}, {"weight", name + "_w"}, {"bias", name + "_b"}}, {{name, "fp32", {kFrames, batch_, out}}});
        return name;
    }

    // Two 128-wide leaky-ReLU layers and a 7-class layer, transposed back to [batch, frames, 7].
    void classifier(const std::string& x) {
        std::string y = linear(x, "linear0", 2 * kLstm, 128);
        y = unary("leaky_relu", y, "linear0_out", {kFrames, batch_, 128});
        y = linear(y, "linear1", 128, 128);
        y = unary("leaky_relu", y, "linear1_out", {kFrames, batch_, 128});
        y = linear(y, "classes", 128, 7);
        b_.op("transpose", {{"x", y}, {"perm", b_.ints({1, 0, 2})}}, {{"window_classes", "fp32", {batch_, kFrames, 7}}});
        y = "window_classes";
        // Network scores times 0.01 plus level scores times 100 lets the level scores dominate the
        // sum, so the softmax follows the audio's levels while the full random network still runs.
        if (levelGuided_) {
            testsupport::addOfflineLevelScores(b_, "audio", "level_scores");
            b_.op("mul", {{"x", y}, {"y", b_.floatScalar(0.01F)}}, {{"network_scores", "fp32", {batch_, kFrames, 7}}})
                .op("mul", {{"x", "level_scores"}, {"y", b_.floatScalar(100.0F)}}, {{"guide_scores", "fp32", {batch_, kFrames, 7}}});
            y = binary("add", "network_scores", "guide_scores", "guided_classes", {batch_, kFrames, 7});
        }
        // Softmax over the class axis then log gives log-probabilities; "segments" is the bundle's
        // only output.
        b_.op("softmax", {{"x", y}, {"axis", b_.intScalar(-1)}}, {{"probabilities", "fp32", {batch_, kFrames, 7}}});
        unary("log", "probabilities", "segments", {batch_, kFrames, 7});
        b_.output("segments");
    }

    int64_t batch_;
    bool levelGuided_;
};

// A Hamming-windowed real DFT as a strided convolution: cosine rows, then sine rows.
std::vector<float> dftBasis() {
    // Shape [402, 1, 400]: row k holds the windowed cosine of bin k and row 201 + k its negated
    // sine, so one stride-160 conv gives all real parts then all imaginary parts, which logMel
    // splits in half.
    std::vector<float> basis(static_cast<size_t>(2 * kBins * kWindow));
    for (int64_t k = 0; k < kBins; ++k) {
        for (int64_t n = 0; n < kWindow; ++n) {
            // Symmetric Hamming window over N − 1 = 399: 0.08 at both ends, near 1 at the centre.
            const double window = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * static_cast<double>(n) / (kWindow - 1));
            const double angle = 2 * std::numbers::pi * static_cast<double>(k * n) / kWindow;
            basis[static_cast<size_t>(k * kWindow + n)] = static_cast<float>(window * std::cos(angle));
            basis[static_cast<size_t>((kBins + k) * kWindow + n)] = static_cast<float>(-window * std::sin(angle));
        }
    }
    return basis;
}

// Triangular filters evenly spaced on the mel scale from 20 Hz to 8 kHz, [mels, bins].
std::vector<float> melFilters() {
    // Mel and its inverse as a pair, so hz(mel(f)) returns f.
    const auto mel = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
    const auto hz = [](double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); };
    std::vector<float> filters(static_cast<size_t>(kMels * kBins), 0.0F);
    const double low = mel(20.0);
    const double high = mel(8000.0);
    for (int64_t m = 0; m < kMels; ++m) {
        // The 80 triangles use 82 edge points evenly spaced in mel from 20 Hz to 8 kHz: filter m
        // rises from point m to m + 1 and falls to m + 2, so neighbouring filters overlap by half.
        const double left = hz(low + (high - low) * static_cast<double>(m) / (kMels + 1));
        const double centre = hz(low + (high - low) * static_cast<double>(m + 1) / (kMels + 1));
        const double right = hz(low + (high - low) * static_cast<double>(m + 2) / (kMels + 1));
        for (int64_t k = 0; k < kBins; ++k) {
            // Bin k sits at 40·k Hz (8,000 / 200 per bin), so bin 200 is 8 kHz.
            const double f = 8000.0 * static_cast<double>(k) / (kBins - 1);
            const double weight = f < centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
            // Outside the triangle both formulas go negative and the cell stays zero; a bin
            // exactly at the centre takes the falling branch with weight 1.
            if (weight > 0) filters[static_cast<size_t>(m * kBins + k)] = static_cast<float>(weight);
        }
    }
    return filters;
}

// Linear interpolation from the segmentation frames to the network's last feature frames, [to, from].
std::vector<float> resampling(int64_t from, int64_t to) {
    // Row t reads the source at the centre-aligned position (t + 0.5)·from/to − 0.5 and splits one
    // unit of weight between its two neighbours, so each row sums to 1. For 589 mask frames onto
    // 125 steps, step 0 lands at 1.856: 0.144 on frame 1 and 0.856 on frame 2.
    std::vector<float> matrix(static_cast<size_t>(to * from), 0.0F);
    for (int64_t t = 0; t < to; ++t) {
        const double position = (static_cast<double>(t) + 0.5) * static_cast<double>(from) / static_cast<double>(to) - 0.5;
        // Positions before 0 clamp to frame 0 with full weight; at the last frame `right` equals
        // `left`, so both shares add into the same cell.
        const auto left = static_cast<int64_t>(std::floor(std::max(position, 0.0)));
        const int64_t right = std::min(left + 1, from - 1);
        const double share = std::clamp(position - static_cast<double>(left), 0.0, 1.0);
        matrix[static_cast<size_t>(t * from + left)] += static_cast<float>(1.0 - share);
        matrix[static_cast<size_t>(t * from + right)] += static_cast<float>(share);
    }
    return matrix;
}

// The embedding network over `rows` waveforms at a time: the streaming bundle in one piece
// (`write`), or the offline pair of a filter bank (`writeFilterBank`) and a network over its
// features (`writeEmbedding`).
class EmbedderWriter : public NetworkWriter {
public:
    EmbedderWriter(ModelBundleBuilder& builder, std::mt19937& random, int64_t rows = 3)
        : NetworkWriter(builder, random), rows_(rows) {}

    void write() {
        // "waveform" is [rows, samples] and "mask" [rows, 589]; the reshape adds the channel axis
        // the DFT convolution needs.
        b_.input("waveform", "fp32", {rows_, kSamples}).input("mask", "fp32", {rows_, kFrames});
        b_.op("reshape", {{"x", "waveform"}, {"shape", b_.ints({static_cast<int32_t>(rows_), 1, static_cast<int32_t>(kSamples)})}},
              {{"signal", "fp32", {rows_, 1, kSamples}}});
        // Front end, image layout and network in one bundle, with "mask" weighting the pooling.
        network(image(logMel("signal", "features")), "mask");
    }

    // "audio" [1, 1, 160000] -> "fbank_features" [1, 998, 80].
    void writeFilterBank() {
        b_.input("audio", "fp32", {rows_, 1, kSamples});
        b_.output(logMel("audio", "fbank_features"));
    }

    // "fbank_features" [1, 998, 80] and "weights" [1, 589] -> "embedding" [1, 256].
    void writeEmbedding() {
        // The mask arrives as "weights" here and the features are read directly, so this bundle
        // has no front end.
        b_.input("fbank_features", "fp32", {rows_, kMelFrames, kMels}).input("weights", "fp32", {rows_, kFrames});
        network(image("fbank_features"), "weights");
    }

private:
    const int64_t rows_;

    // Stem, then 3, 4, 6 and 3 blocks of two convolutions, then the projection: 34 layers. The
    // first block of stages 1–3 halves both axes and doubles channels, taking [rows, 32, 80, 998]
    // to [rows, 256, 10, 125].
    void network(std::string x, const std::string& mask) {
        x = conv(x, "stem", {32, 1, 3, 3}, {1, 1}, "same", {rows_, 32, kMels, kMelFrames});
        x = unary("relu", x, "stem_out", {rows_, 32, kMels, kMelFrames});
        // residualBlock updates `shape` in place, so after the loop it is the final feature map's
        // shape that pooledProjection needs.
        Shape shape{rows_, 32, kMels, kMelFrames};
        const int blocks[] = {3, 4, 6, 3};
        for (int stage = 0; stage < 4; ++stage) {
            for (int block = 0; block < blocks[stage]; ++block) {
                const bool isDownsampling = stage > 0 && block == 0;
                x = residualBlock(x, "s" + std::to_string(stage) + "b" + std::to_string(block), shape, isDownsampling);
            }
        }
        pooledProjection(x, shape, mask);
    }

    // Mean-normalised 80-band log-mel features of `signal` [rows, 1, samples], [rows, frames, mels].
    std::string logMel(const std::string& signal, const std::string& features) {
        // Constants and ops use fixed names, so one builder holds one front end; nothing here
        // draws from the engine, so the filter-bank bundle leaves it untouched.
        b_.constFloats("dft", "fp32", {2 * kBins, 1, kWindow}, dftBasis(), Blob::weightFile)
            .constFloats("mel_filters", "fp32", {kMels, kBins}, melFilters(), Blob::weightFile)
            .op("conv", {{"x", signal}, {"weight", "dft"}, {"strides", b_.ints({kHop})}, {"pad_type", b_.string("valid")},
                         {"dilations", b_.ints({1})}, {"groups", b_.intScalar(1)}},
                {{"spectrum", "fp32", {rows_, 2 * kBins, kMelFrames}}})
            .op("split", {{"x", "spectrum"}, {"num_splits", b_.intScalar(2)}, {"axis", b_.intScalar(1)}},
                {{"real", "fp32", {rows_, kBins, kMelFrames}}, {"imaginary", "fp32", {rows_, kBins, kMelFrames}}});
        // Power per bin is real² + imaginary², still [rows, 201, 998].
        const Shape bins{rows_, kBins, kMelFrames};
        binary("mul", "real", "real", "real2", bins);
        binary("mul", "imaginary", "imaginary", "imaginary2", bins);
        binary("add", "real2", "imaginary2", "power", bins);
        b_.op("transpose", {{"x", "power"}, {"perm", b_.ints({0, 2, 1})}}, {{"power_t", "fp32", {rows_, kMelFrames, kBins}}})
            .op("linear", {{"x", "power_t"}, {"weight", "mel_filters"}}, {{"mel", "fp32", {rows_, kMelFrames, kMels}}})
            .op("add", {{"x", "mel"}, {"y", b_.floatScalar(1e-6F)}}, {{"mel_floor", "fp32", {rows_, kMelFrames, kMels}}});
        unary("log", "mel_floor", "log_mel", {rows_, kMelFrames, kMels});
        // Subtracting each band's mean over all 998 frames removes a constant gain per band.
        b_.op("reduce_mean", {{"x", "log_mel"}, {"axes", b_.ints({1})}, {"keep_dims", b_.boolScalar(true)}},
              {{"mel_mean", "fp32", {rows_, 1, kMels}}});
        return binary("sub", "log_mel", "mel_mean", features, {rows_, kMelFrames, kMels});
    }

    // [rows, 998, 80] becomes a one-channel image [rows, 1, 80, 998] with bands as height and
    // frames as width; the name "image" is fixed.
    std::string image(const std::string& features) {
        const auto rows = static_cast<int32_t>(rows_);
        b_.op("transpose", {{"x", features}, {"perm", b_.ints({0, 2, 1})}}, {{"features_t", "fp32", {rows_, kMels, kMelFrames}}})
            .op("reshape", {{"x", "features_t"}, {"shape", b_.ints({rows, 1, kMels, kMelFrames})}},
                {{"image", "fp32", {rows_, 1, kMels, kMelFrames}}});
        return "image";
    }

    // Two 3x3 convolutions and the shortcut (a strided 1x1 convolution where the shape changes).
    std::string residualBlock(const std::string& x, const std::string& name, Shape& shape, bool isDownsampling) {
        // (in + 1) / 2 is what a stride-2 'same' conv produces, e.g. 998 → 499 → 250 → 125; the
        // 1×1 stride-2 'valid' shortcut gives the same sizes, so the add lines up.
        const Shape in = shape;
        if (isDownsampling) shape = {rows_, 2 * in[1], (in[2] + 1) / 2, (in[3] + 1) / 2};
        const int32_t stride = isDownsampling ? 2 : 1;
        std::string y = conv(x, name + "_c1", {shape[1], in[1], 3, 3}, {stride, stride}, "same", shape);
        y = unary("relu", y, name + "_r1", shape);
        y = conv(y, name + "_c2", {shape[1], shape[1], 3, 3}, {1, 1}, "same", shape);
        const std::string shortcut =
            isDownsampling ? conv(x, name + "_down", {shape[1], in[1], 1, 1}, {2, 2}, "valid", shape) : x;
        binary("add", y, shortcut, name + "_sum", shape);
        return unary("relu", name + "_sum", name + "_out", shape);
    }

    // Mean and standard deviation over the feature frames, weighted by the mask, then a projection.
    void pooledProjection(const std::string& x, const Shape& shape, const std::string& mask) {
        // For the final map [rows, 256, 10, 125], each of the 2,560 channel-band pairs is one
        // feature over 125 steps, giving 5,120 pooled values.
        const int64_t features = shape[1] * shape[2];
        const int64_t steps = shape[3];
        // The 589-frame mask is resampled to the map's step count with the matrix from
        // resampling(kFrames, steps).
        b_.constFloats("mask_resampling", "fp32", {steps, kFrames}, resampling(kFrames, steps), Blob::weightFile)
            .op("reshape", {{"x", x}, {"shape", b_.ints({static_cast<int32_t>(rows_), static_cast<int32_t>(features),
                                                         static_cast<int32_t>(steps)})}},
                {{"frames", "fp32", {rows_, features, steps}}})
            .op("linear", {{"x", mask}, {"weight", "mask_resampling"}}, {{"step_mask", "fp32", {rows_, steps}}})
            .op("reduce_sum", {{"x", "step_mask"}, {"axes", b_.ints({1})}, {"keep_dims", b_.boolScalar(true)}},
                {{"mask_total", "fp32", {rows_, 1}}})
            .op("add", {{"x", "mask_total"}, {"y", b_.floatScalar(1e-6F)}}, {{"mask_total_floor", "fp32", {rows_, 1}}});
        // Dividing by the mask total makes the matmuls below weighted means; the 1e-6 floor turns
        // an all-zero mask into zero weights instead of a division by zero.
        binary("real_div", "step_mask", "mask_total_floor", "step_weights", {rows_, steps});
        b_.op("expand_dims", {{"x", "step_weights"}, {"axes", b_.ints({2})}}, {{"step_weight_column", "fp32", {rows_, steps, 1}}});
        const Shape column{rows_, features, 1};
        binary("matmul", "frames", "step_weight_column", "mean", column);
        binary("mul", "frames", "frames", "squares", {rows_, features, steps});
        binary("matmul", "squares", "step_weight_column", "mean_square", column);
        binary("mul", "mean", "mean", "mean2", column);
        // Variance is E[x²] − E[x]², which rounding can push below zero; relu clamps that and 1e-5
        // keeps sqrt's input positive.
        binary("sub", "mean_square", "mean2", "variance", column);
        unary("relu", "variance", "variance_pos", column);
        b_.op("add", {{"x", "variance_pos"}, {"y", b_.floatScalar(1e-5F)}}, {{"variance_floor", "fp32", column}});
        unary("sqrt", "variance_floor", "deviation", column);
        // Means come first, then deviations, flattened to [rows, 2 × features] for the projection.
        b_.op("concat", {{"values", "(mean, deviation)"}, {"axis", b_.intScalar(1)}, {"interleave", b_.boolScalar(false)}},
              {{"statistics", "fp32", {rows_, 2 * features, 1}}})
            .op("reshape", {{"x", "statistics"}, {"shape", b_.ints({static_cast<int32_t>(rows_), static_cast<int32_t>(2 * features)})}},
                {{"pooled", "fp32", {rows_, 2 * features}}});
        weight("projection_w", {kEmbedding, 2 * features}, 2 * features);
        weight("projection_b", {kEmbedding}, 2 * features);
        b_.op("linear", {{"x", "pooled"}, {"weight", "projection_w"}, {"bias", "projection_b"}},
              {{"embedding", "fp32", {rows_, kEmbedding}}})
            .output("embedding");
    }
};

// "embeddings" [n, 256] -> "rho" [n, 128]: a 256-to-128 projection, length normalisation to √128
// and a 128-by-128 transform, as a PLDA front end does.
void writePldaRho(ModelBundleBuilder& b, std::mt19937& random, const std::filesystem::path& path) {
    // The lda spread 1/16 is 1/√256 and the plda spread 1/11.3 is about 1/√128; lda_b is passed
    // without the weight-file storage argument.
    constexpr int64_t rho = 128;
    const Shape rows{-1, rho};
    // A flexible batch of 1–32 embeddings of 256 values.
    b.input("embeddings", "fp32", {-1, kEmbedding}).inputRange("embeddings", {{1, 32}, {kEmbedding, kEmbedding}});
    b.constFloats("lda_w", "fp32", {rho, kEmbedding}, testsupport::randomValues(rho * kEmbedding, 1.0F / 16.0F, random), Blob::weightFile)
        .constFloats("lda_b", "fp32", {rho}, testsupport::randomValues(rho, 0.1F, random))
        .constFloats("plda_w", "fp32", {rho, rho}, testsupport::randomValues(rho * rho, 1.0F / 11.3F, random), Blob::weightFile)
        .op("linear", {{"x", "embeddings"}, {"weight", "lda_w"}, {"bias", "lda_b"}}, {{"projected", "fp32", rows}})
        .op("reduce_l2_norm", {{"x", "projected"}, {"axes", b.ints({1})}, {"keep_dims", b.boolScalar(true)}}, {{"length", "fp32", {-1, 1}}})
        .op("add", {{"x", "length"}, {"y", b.floatScalar(1e-6F)}}, {{"safe_length", "fp32", {-1, 1}}})
        .op("real_div", {{"x", "projected"}, {"y", "safe_length"}}, {{"unit", "fp32", rows}})
        .op("mul", {{"x", "unit"}, {"y", b.floatScalar(std::sqrt(static_cast<float>(rho)))}}, {{"normalised", "fp32", rows}})
        .op("linear", {{"x", "normalised"}, {"weight", "plda_w"}}, {{"rho", "fp32", rows}})
        .output("rho");
    b.write(path);
}

}  // namespace

// Bundles are built in a fixed order from one engine: segmentation, filter bank (which draws
// nothing), embedding network, PLDA. Reordering changes the weights of every later bundle.
void writeRealSizeOfflineDiarizerSet(const std::filesystem::path& folder, std::mt19937& random) {
    std::filesystem::create_directories(folder);
    ModelBundleBuilder segmenter, filterBank, embedder, plda;
    // Flexible batch of 1–32 windows with level guidance; the filter bank and embedding network
    // work on one row each.
    SegmenterWriter(segmenter, random, -1, true).write();
    segmenter.write(folder / "Segmentation.mlmodelc");
    EmbedderWriter(filterBank, random, 1).writeFilterBank();
    filterBank.write(folder / "FBank.mlmodelc");
    EmbedderWriter(embedder, random, 1).writeEmbedding();
    embedder.write(folder / "Embedding.mlmodelc");
    writePldaRho(plda, random, folder / "PldaRho.mlmodelc");
    // The psi file is copied from the tiny offline set, not generated from this engine.
    testsupport::writeOfflinePsiFile(folder);
}

void writeRealSizeDiarizerBundles(const std::filesystem::path& folder, std::mt19937& random, bool levelGuided) {
    std::filesystem::create_directories(folder);
    ModelBundleBuilder segmenter;
    // One window per prediction; guidance is the caller's choice.
    SegmenterWriter(segmenter, random, 1, levelGuided).write();
    segmenter.write(folder / testsupport::kDiarizerSegmentationBundle);
    ModelBundleBuilder embedder;
    // Default of 3 waveform rows, each with its own mask row.
    EmbedderWriter(embedder, random).write();
    embedder.write(folder / testsupport::kDiarizerEmbeddingBundle);
}

// Turns start at 0.5 s and alternate speakers 0 and 1; each lasts 2–9 s and is cut at `seconds`.
std::vector<float> twoTalkers(double seconds, std::mt19937& random) {
    std::uniform_real_distribution<double> turnLength(2.0, 9.0);
    std::bernoulli_distribution pause(0.25);
    std::vector<testsupport::OfflineSpeakerTurn> turns;
    int speaker = 0;
    for (double t = 0.5; t < seconds;) {
        const double end = std::min(seconds, t + turnLength(random));
        turns.push_back({t, end, speaker});
        speaker = 1 - speaker;
        // One time in four a 1 s gap follows, otherwise the next turn starts at once; with
        // `seconds` at or below 0.5 no turn is made.
        t = end + (pause(random) ? 1.0 : 0.0);
    }
    return testsupport::offlineTwoSpeakerAudio(seconds, turns);
}

}  // namespace sonalith::benchsupport
