#pragma once

#include "Support/ModelBundleBuilder.hpp"

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// `count` values drawn uniformly from [-scale, scale].
std::vector<float> randomValues(int64_t count, float scale, std::mt19937& random);

// The sizes of a conformer encoder stack with random weights.
struct ConformerShape {
    int64_t frames = 188;
    int64_t width = 1024;
    int64_t heads = 8;
    int64_t ffWidth = 4096;
    int64_t kernelTaps = 9;
    std::string dtype = "fp16";      // weights and every value inside the blocks
    bool relativePositions = false;  // self-attention with a relative-position term (and its shift)
    // Weights stored as int8 with one scale per tensor, dequantised at load into `dtype` (which
    // must then be "fp32"); needs a builder of the program(1.0) dialect.
    bool int8Weights = false;
    // With `int8Weights`: one scale per output channel (axis 0), as converters quantise.
    bool int8PerChannelScales = false;
    // Cache-aware streaming (`cachedBlocks`): each block's attention also reads `cacheFrames` rows
    // carried from the chunk before (keys, values and relative positions over cacheFrames + frames
    // rows), and its depthwise convolution is causal over kernelTaps - 1 carried columns.
    int64_t cacheFrames = 0;

    int64_t headWidth() const { return width / heads; }
    int64_t keyFrames() const { return frames + cacheFrames; }
};

// One matrix product shape of the blocks: [rows, inputs] x [inputs, outputs], `count` per block.
struct MatrixProduct {
    int64_t rows = 0;
    int64_t outputs = 0;
    int64_t inputs = 0;
    int count = 1;
};

// The linear layers' products of one block of `shape`.
std::vector<MatrixProduct> conformerBlockProducts(const ConformerShape& shape);

// The cache inputs (fp32 [1, blocks, cacheFrames, width] and [1, blocks, width, kernelTaps - 1])
// that cache-aware blocks read, and the names of the updated caches they output (fp32, same shapes).
struct ConformerCacheNames {
    std::string channel;
    std::string time;
    std::string channelOut;
    std::string timeOut;
};

// Writes conformer blocks (feed-forward half step, self-attention, convolution module with a
// GLU, depthwise convolution and batch norm, second feed-forward half step, final layer norm)
// into a bundle builder, in the op patterns a converted speech encoder uses. Weights are
// random, scaled so that activations stay in range through many blocks.
class ConformerWriter {
public:
    ConformerWriter(ModelBundleBuilder& builder, ConformerShape shape, std::mt19937& random);

    // Appends `count` blocks reading `x` ([1, frames, width]) and returns the last output's name;
    // `onBlock`, when set, is called with the count built after each block.
    std::string blocks(const std::string& x, int count, const std::function<void(int)>& onBlock = {});
    // The same for a shape with `cacheFrames`: block i reads row i of both caches.
    std::string cachedBlocks(const std::string& x, int count, const ConformerCacheNames& caches);

    // Multiply-adds of `count` blocks, counted as 2 FLOPs each.
    double flops(int count) const;

    // Helpers the encoders around the blocks use as well.
    void weight(const std::string& name, std::vector<int64_t> shape, float scale);
    // x [1, rows, in] -> [1, rows, out]; `rowCount` 0 means `frames`.
    std::string linear(const std::string& x, const std::string& prefix, int64_t in, int64_t out, bool hasBias = true,
                       int64_t rowCount = 0);

private:
    std::string block(const std::string& x, const std::string& prefix);
    std::string layerNorm(const std::string& x, const std::string& prefix);
    std::string residual(const std::string& x, const std::string& y, const std::string& prefix, bool halve);
    std::string feedForward(const std::string& x, const std::string& prefix);
    std::string toHeads(const std::string& x, const std::string& name, int64_t rows);
    std::string relativeScores(const std::string& q, const std::string& prefix);
    std::string blockCache(const std::string& cache, const std::string& prefix, std::vector<int64_t> rowShape);
    std::string stackCaches(const std::vector<std::string>& caches, const std::string& out, std::vector<int64_t> rowShape);
    std::string attention(const std::string& x, const std::string& prefix);
    std::string convolution(const std::string& x, const std::string& prefix);
    std::vector<int64_t> rows(int64_t width) const { return {1, shape_.frames, width}; }
    void writeConstants();

    ModelBundleBuilder& b_;
    ConformerShape shape_;
    std::mt19937& random_;
    bool hasConstants_ = false;
    // Cache-aware blocks: the running block's caches, and the updated ones written so far.
    int blockIndex_ = 0;
    const ConformerCacheNames* caches_ = nullptr;
    std::vector<std::string> channelOuts_;
    std::vector<std::string> timeOuts_;
};

}  // namespace sonalith::testsupport
