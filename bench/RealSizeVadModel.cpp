/*
 * Builds a voice activity bundle from random weights. VadNetworkWriter::write lays out the whole
 * graph on a caller's ModelBundleBuilder, and realSizeVadModel writes that builder to disk and
 * loads the result. The audio is padded and turned into a magnitude spectrum by a convolution.
 * Four convolutions then narrow it in time, an LSTM carries the caller's hidden and cell state
 * across calls, and a head reduces everything to one probability. Every output shape is declared
 * by hand, so the frame counts passed between steps must match what each layer produces.
 */
#include "RealSizeVadModel.hpp"

#include "Support/ConformerWriter.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <cmath>
#include <string>

namespace sonalith::benchsupport {
namespace {

using testsupport::ModelBundleBuilder;
using Blob = ModelBundleBuilder::BlobStorage;

constexpr int64_t kInput = 4160;
constexpr int64_t kPadded = 4224;  // the input plus one hop of zeros, so the frames divide evenly
// Frequency bins; the transform has 2 * 129 filters, whose outputs split into real and imaginary
// halves.
constexpr int64_t kBins = 129;
constexpr int64_t kFrames = 32;
constexpr int64_t kState = 128;

class VadNetworkWriter {
public:
    // Holds references only, so the builder and the generator must outlive the writer.
    VadNetworkWriter(ModelBundleBuilder& builder, std::mt19937& random) : b_(builder), random_(random) {}

    void write() {
        b_.input("audio_input", "fp32", {1, kInput})
            .input("hidden_state", "fp32", {1, kState})
            .input("cell_state", "fp32", {1, kState})
            .op("reshape", {{"x", "audio_input"}, {"shape", b_.ints({1, 1, kInput})}}, {{"audio", "fp32", {1, 1, kInput}}})
            .op("pad", {{"x", "audio"}, {"pad", b_.ints({0, 0, 0, 0, 0, kPadded - kInput})},
                        {"mode", b_.string("constant")}, {"constant_val", b_.floatScalar(0.0f)}},
                {{"padded", "fp32", {1, 1, kPadded}}});
        weight("stft", {2 * kBins, 1, 256}, 256);
        // A valid 256-tap convolution with hop 128 over 4,224 samples gives (4224 - 256) / 128 + 1
        // = 32 frames, which matches kFrames.
        b_.op("conv", {{"x", "padded"}, {"weight", "stft"}, {"strides", b_.ints({128})}, {"pad_type", b_.string("valid")},
                       {"dilations", b_.ints({1})}, {"groups", b_.intScalar(1)}},
              {{"spectrum", "fp32", {1, 2 * kBins, kFrames}}})
            .op("split", {{"x", "spectrum"}, {"num_splits", b_.intScalar(2)}, {"axis", b_.intScalar(1)}},
                {{"real", "fp32", {1, kBins, kFrames}}, {"imaginary", "fp32", {1, kBins, kFrames}}})
            .op("mul", {{"x", "real"}, {"y", "real"}}, {{"real2", "fp32", {1, kBins, kFrames}}})
            .op("mul", {{"x", "imaginary"}, {"y", "imaginary"}}, {{"imaginary2", "fp32", {1, kBins, kFrames}}})
            .op("add", {{"x", "real2"}, {"y", "imaginary2"}}, {{"power", "fp32", {1, kBins, kFrames}}})
            .op("sqrt", {{"x", "power"}}, {{"magnitude", "fp32", {1, kBins, kFrames}}});
        // Same padding with stride 2 halves the frames: 32 stays 32, then falls to 16 and to 8.
        // The last layer keeps 8 frames at 128 channels, which matches the LSTM's state width.
        std::string x = convolution("magnitude", "enc0", kBins, 128, 1, kFrames);
        x = convolution(x, "enc1", 128, 64, 2, kFrames / 2);
        x = convolution(x, "enc2", 64, 64, 2, kFrames / 4);
        x = convolution(x, "enc3", 64, kState, 1, kFrames / 4);
        recurrentHead(x, kFrames / 4);
    }

private:
    // Fills a constant of the given shape with random values scaled by 1/sqrt(fanIn); the value
    // count is the product of the dimensions.
    void weight(const std::string& name, std::vector<int64_t> shape, int64_t fanIn) {
        int64_t count = 1;
        for (int64_t dimension : shape) count *= dimension;
        b_.constFloats(name, "fp32", std::move(shape),
                       testsupport::randomValues(count, 1.0f / std::sqrt(static_cast<float>(fanIn)), random_), Blob::weightFile);
    }

    std::string convolution(const std::string& x, const std::string& p, int64_t in, int64_t out, int32_t stride,
                            int64_t frames) {
        // The bias takes the kernel's fan-in (in * 3) for its scale.
        weight(p + "_w", {out, in, 3}, in * 3);
        weight(p + "_b", {out}, in * 3);
        b_.op("conv", {{"x", x}, {"weight", p + "_w"}, {"bias", p + "_b"}, {"strides", b_.ints({stride})},
                       {"pad_type", b_.string("same")}, {"dilations", b_.ints({1})}, {"groups", b_.intScalar(1)}},
              {{p + "_conv", "fp32", {1, out, frames}}})
            .op("relu", {{"x", p + "_conv"}}, {{p + "_out", "fp32", {1, out, frames}}});
        return p + "_out";
    }

    void recurrentHead(const std::string& x, int64_t frames) {
        // The gate weights have 4 * 128 rows, one block for each LSTM gate; head_w is a one-tap
        // convolution from 128 channels to one logit per frame.
        weight("lstm_ih", {4 * kState, kState}, kState);
        weight("lstm_hh", {4 * kState, kState}, kState);
        weight("lstm_b", {4 * kState}, kState);
        weight("head_w", {1, kState, 1}, kState);
        // perm {2, 0, 1} turns [1, 128, 8] into time-major [8, 1, 128] for the LSTM, and perm {1,
        // 2, 0} turns its output back into [1, 128, 8]. The per-frame sigmoids are averaged into
        // vad_output, and the final LSTM states are returned for the next call.
        b_.op("transpose", {{"x", x}, {"perm", b_.ints({2, 0, 1})}}, {{"steps", "fp32", {frames, 1, kState}}})
            .op("lstm", {{"x", "steps"}, {"initial_h", "hidden_state"}, {"initial_c", "cell_state"},
                         {"weight_ih", "lstm_ih"}, {"weight_hh", "lstm_hh"}, {"bias", "lstm_b"},
                         {"direction", b_.string("forward")}, {"output_sequence", b_.boolScalar(true)}},
                {{"sequence", "fp32", {frames, 1, kState}},
                 {"new_hidden_state", "fp32", {1, kState}},
                 {"new_cell_state", "fp32", {1, kState}}})
            .op("relu", {{"x", "sequence"}}, {{"activated", "fp32", {frames, 1, kState}}})
            .op("transpose", {{"x", "activated"}, {"perm", b_.ints({1, 2, 0})}}, {{"channels", "fp32", {1, kState, frames}}})
            .op("conv", {{"x", "channels"}, {"weight", "head_w"}, {"strides", b_.ints({1})}, {"pad_type", b_.string("valid")},
                         {"dilations", b_.ints({1})}, {"groups", b_.intScalar(1)}},
                {{"logits", "fp32", {1, 1, frames}}})
            .op("sigmoid", {{"x", "logits"}}, {{"frame_probabilities", "fp32", {1, 1, frames}}})
            .op("reduce_mean", {{"x", "frame_probabilities"}, {"axes", b_.ints({2})}, {"keep_dims", b_.boolScalar(false)}},
                {{"vad_output", "fp32", {1, 1}}})
            .output("vad_output")
            .output("new_hidden_state")
            .output("new_cell_state");
    }

    ModelBundleBuilder& b_;
    std::mt19937& random_;
};

}  // namespace

std::shared_ptr<ml::Model> realSizeVadModel(const std::filesystem::path& bundle, std::mt19937& random) {
    ModelBundleBuilder builder;
    // The temporary writer only adds to builder; builder.write returns the bundle path, which is
    // then loaded.
    VadNetworkWriter(builder, random).write();
    return ml::Model::load(builder.write(bundle));
}

}  // namespace sonalith::benchsupport
