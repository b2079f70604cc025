// Random-weight model writing shared by the synthesiser benchmarks.
#pragma once

#include "Support/ConformerWriter.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace sonalith::benchsupport {

// Used as a shape dimension where the writer gives no fixed length; convTranspose uses it for the
// output time axis.
inline constexpr int64_t kOpenDimension = -1;

// Ops of one benchmark bundle with generated names and random fp32 weights (scaled by the fan-in),
// feature maps laid out [1, channels, time]. Counts the weights it writes.
class RandomWeightWriter {
public:
    // Keeps references to the builder, the generator and the caller's weight counter, so all three
    // must outlive the writer; each weight adds its count to that counter.
    RandomWeightWriter(testsupport::ModelBundleBuilder& builder, std::mt19937& random, int64_t& weights)
        : b(builder), random_(random), weights_(weights) {}

    // Declares one fp32 output of the given shape and returns its name for chaining. The counter
    // is shared with weights, so names stay distinct; for example, "conv_3".
    std::string op(const std::string& type, std::vector<std::pair<std::string, std::string>> arguments, std::vector<int64_t> shape) {
        const std::string name = type + "_" + std::to_string(counter_++);
        b.op(type, std::move(arguments), {{name, "fp32", std::move(shape)}});
        return name;
    }

    // The count is the product of the shape; for example, {64, 32, 3} adds 6,144. The values are
    // scaled by 1/√fanIn, so a fan-in of 96 gives about 0.102.
    std::string weight(std::vector<int64_t> shape, int64_t fanIn) {
        int64_t count = 1;
        for (int64_t dimension : shape) count *= dimension;
        weights_ += count;
        const std::string name = "w_" + std::to_string(counter_++);
        b.constFloats(name, "fp32", std::move(shape),
                      testsupport::randomValues(count, 1.0f / std::sqrt(static_cast<float>(fanIn)), random_),
                      testsupport::ModelBundleBuilder::BlobStorage::weightFile);
        return name;
    }

    std::string conv(const std::string& x, int64_t in, int64_t out, int64_t taps, int64_t length) {
        // The argument list builds the weight and bias names before op runs, so they take lower
        // counter values than the conv. Stride 1 with same padding keeps the length, so the output
        // is [1, out, length].
        return op("conv", {{"x", x}, {"weight", weight({out, in, taps}, in * taps)}, {"bias", weight({out}, in)},
                           {"strides", b.ints({1})}, {"pad_type", b.string("same")}, {"dilations", b.ints({1})},
                           {"groups", b.intScalar(1)}},
                  {1, out, length});
    }

    std::string convTranspose(const std::string& x, int64_t in, int64_t out, int32_t stride) {
        // Each kernel has 2 × stride taps; the output length is left open.
        return op("conv_transpose", {{"x", x}, {"weight", weight({in, out, 2 * stride}, in * 2)},
                                     {"bias", weight({out}, in)}, {"strides", b.ints({stride})},
                                     {"pad_type", b.string("same")}, {"dilations", b.ints({1})},
                                     {"groups", b.intScalar(1)}},
                  {1, out, kOpenDimension});
    }

    // A residual block: x + conv(gelu(x)).
    std::string residual(const std::string& x, int64_t channels, int64_t taps, int64_t length) {
        // A conv from channels to channels keeps the shape, so the add matches x.
        const std::string activated = op("gelu", {{"x", x}}, {1, channels, length});
        return op("add", {{"x", x}, {"y", conv(activated, channels, channels, taps, length)}}, {1, channels, length});
    }

    // Cross-attention of every frame of x (width channels) to the positions of a context
    // (contextWidth channels, contextLength positions).
    std::string attend(const std::string& x, int64_t width, int64_t length, const std::string& context,
                       int64_t contextWidth, int64_t contextLength) {
        // The query is projected by a 1×1 conv and transposed to [1, length, width]; the key stays
        // [1, width, contextLength], so their product gives [1, length, contextLength] directly.
        const std::string q = op("transpose", {{"x", conv(x, width, width, 1, length)}, {"perm", b.ints({0, 2, 1})}},
                                 {1, length, width});
        const std::string k = conv(context, contextWidth, width, 1, contextLength);
        const std::string v = op("transpose", {{"x", conv(context, contextWidth, width, 1, contextLength)},
                                               {"perm", b.ints({0, 2, 1})}},
                                 {1, contextLength, width});
        const std::string scores = op("matmul", {{"x", q}, {"y", k}}, {1, length, contextLength});
        // The softmax over the last axis weights each frame over the context positions; for
        // example, length 150 and context 512 give [1, 150, 512].
        const std::string weights = op("softmax", {{"x", scores}, {"axis", b.intScalar(-1)}}, {1, length, contextLength});
        const std::string mixed = op("matmul", {{"x", weights}, {"y", v}}, {1, length, width});
        // Transposing back to channel-first lets the result be added to x as a residual.
        const std::string back = op("transpose", {{"x", mixed}, {"perm", b.ints({0, 2, 1})}}, {1, width, length});
        return op("add", {{"x", x}, {"y", back}}, {1, width, length});
    }

    // Public, so callers can build ints and strings for their own op arguments.
    testsupport::ModelBundleBuilder& b;

private:
    std::mt19937& random_;
    int64_t& weights_;
    // Shared by op and weight, so every name this writer makes is unique within it.
    int counter_ = 0;
};


}  // namespace sonalith::benchsupport
