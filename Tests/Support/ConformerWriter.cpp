/*
 * Writes conformer encoder blocks as MIL operations through a ModelBundleBuilder, with random
 * weights drawn from a shared generator and optionally stored as int8 with dequantize ops. blocks
 * and cachedBlocks write shared "cf_" constants once, then chain block() per layer under the
 * prefix "b<i>_". Each block runs a half-weighted feed-forward, self-attention, depthwise
 * convolution, a second feed-forward and a final layer norm. In the cached form each block reads
 * its row of a channel cache and a time cache and records its next rows, which are stacked into
 * two fp32 outputs after the last block. Weights are drawn in writing order, so the same seed and
 * shape give the same bundle, and flops() counts the arithmetic of the same blocks.
 */
#include "Support/ConformerWriter.hpp"

#include <cmath>
#include <cstring>

namespace sonalith::testsupport {

namespace {
using Blob = ModelBundleBuilder::BlobStorage;
using Shape = std::vector<int64_t>;

// Narrows a dimension to int32 for the builder's ints() literals.
int32_t dim(int64_t value) { return static_cast<int32_t>(value); }

// The sinusoidal table of relative positions K-1 down to -(T-1) for T queries over K keys, one
// row each.
std::vector<float> relativePositionTable(int64_t frames, int64_t keys, int64_t width) {
    // K + T - 1 rows, for positions K - 1 down to -(T - 1); e.g. T = 4, K = 6 gives 9 rows, for
    // positions 5 down to -3.
    const int64_t positions = keys + frames - 1;
    std::vector<float> table(static_cast<size_t>(positions * width));
    for (int64_t row = 0; row < positions; ++row) {
        const double position = static_cast<double>(keys - 1 - row);
        for (int64_t i = 0; i < width; i += 2) {
            // Sine in even columns and cosine in odd columns, sharing angle position / 10000^(i /
            // width); an odd width leaves its last column a sine.
            const double angle = position / std::pow(10000.0, static_cast<double>(i) / static_cast<double>(width));
            table[static_cast<size_t>(row * width + i)] = static_cast<float>(std::sin(angle));
            if (i + 1 < width) table[static_cast<size_t>(row * width + i + 1)] = static_cast<float>(std::cos(angle));
        }
    }
    return table;
}
}  // namespace

// Uniform in [-scale, scale); each call advances the shared generator, so the order of calls
// decides every later value.
std::vector<float> randomValues(int64_t count, float scale, std::mt19937& random) {
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(static_cast<size_t>(count));
    for (float& value : values) value = distribution(random);
    return values;
}

// Keeps references to the builder and the generator, so both must outlive the writer.
ConformerWriter::ConformerWriter(ModelBundleBuilder& builder, ConformerShape shape, std::mt19937& random)
    : b_(builder), shape_(std::move(shape)), random_(random) {}

void ConformerWriter::writeConstants() {
    // Guarded so that blocks and cachedBlocks can each call this without writing the "cf_" names
    // twice.
    if (hasConstants_) return;
    hasConstants_ = true;
    const ConformerShape& s = shape_;
    b_.constInts("cf_ln_axes", {1}, {-1})
        .constInts("cf_to_heads", {4}, {0, 2, 1, 3})
        .constInts("cf_to_channels", {3}, {0, 2, 1})
        .constFloats("cf_half", s.dtype, {}, {0.5f})
        .constFloats("cf_scale", s.dtype, {}, {1.0f / std::sqrt(static_cast<float>(s.headWidth()))});
    // The position table is written only for relative attention, as a weight-file constant of K +
    // T - 1 rows.
    if (s.relativePositions) {
        b_.constFloats("cf_positions", s.dtype, {1, s.keyFrames() + s.frames - 1, s.width},
                       relativePositionTable(s.frames, s.keyFrames(), s.width), Blob::weightFile);
    }
}

void ConformerWriter::weight(const std::string& name, Shape shape, float scale) {
    // An empty shape gives a count of 1, a scalar.
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    const std::vector<float> values = randomValues(count, scale, random_);
    if (!shape_.int8Weights) {
        b_.constFloats(name, shape_.dtype, std::move(shape), values, Blob::weightFile);
        return;
    }
    // scale / 127 per step: the random values fill the int8 range.
    std::vector<uint8_t> quantized(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // value / scale x 127, rounded half away from zero; e.g. scale 0.5 and value 0.25 give
        // 63.5, which rounds to 64. Values in [-scale, scale) land in -127..127, then are stored
        // as the int8's raw byte.
        quantized[i] = static_cast<uint8_t>(static_cast<int8_t>(std::lround(values[i] / scale * 127.0f)));
    }
    // One scale for the whole tensor unless per-channel scales are asked for. The zero point is 0,
    // so dequantized values are the int8 steps times the scale.
    std::string scales = b_.floatScalar(scale / 127.0f);
    if (shape_.int8PerChannelScales) {
        // Each channel's step varies a little, so a mix-up of channels shows in the values.
        const int64_t channels = shape.front();
        std::vector<uint8_t> steps(static_cast<size_t>(channels) * sizeof(float));
        for (int64_t c = 0; c < channels; ++c) {
            // Channel c gets step scale/127 x (1 + 0.01 x (c mod 7)); e.g. c = 3 gives 1.03 times
            // the base step.
            const float step = scale / 127.0f * (1.0f + 0.01f * static_cast<float>(c % 7));
            std::memcpy(steps.data() + c * static_cast<int64_t>(sizeof(float)), &step, sizeof(float));
        }
        scales = b_.blobValue("fp32", {channels}, std::move(steps));
    }
    const std::string data = b_.blobValue("int8", shape, std::move(quantized));
    b_.raw(b_.type("fp32", shape) + " " + name + " = constexpr_affine_dequantize()[axis = " + b_.intScalar(0) +
           ", name = " + b_.string(name) + ", quantized_data = " + data + ", scale = " + scales +
           ", zero_point = tensor<int8, []>(0)]");
}

std::string ConformerWriter::linear(const std::string& x, const std::string& p, int64_t in, int64_t out, bool hasBias,
                                    int64_t rowCount) {
    // Weights [out, in] with scale 1/sqrt(in), e.g. in = 256 gives ±0.0625; the bias, if any, is
    // drawn after the weight.
    weight(p + "w", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
    std::vector<std::pair<std::string, std::string>> arguments{{"x", x}, {"weight", p + "w"}};
    if (hasBias) {
        weight(p + "b", {out}, 0.01f);
        arguments.emplace_back("bias", p + "b");
    }
    // Output rows default to the block's frames; keys and the position projection pass their own
    // row counts.
    b_.op("linear", arguments, {{p + "out", shape_.dtype, {1, rowCount > 0 ? rowCount : shape_.frames, out}}});
    return p + "out";
}

std::string ConformerWriter::layerNorm(const std::string& x, const std::string& p) {
    // Normalizes over the last axis only ("cf_ln_axes" is -1); gamma within ±1 and beta within
    // ±0.1.
    weight(p + "gamma", {shape_.width}, 1.0f);
    weight(p + "beta", {shape_.width}, 0.1f);
    b_.op("layer_norm", {{"x", x}, {"axes", "cf_ln_axes"}, {"gamma", p + "gamma"}, {"beta", p + "beta"},
                         {"epsilon", b_.floatScalar(1e-5f, shape_.dtype)}},
          {{p + "out", shape_.dtype, rows(shape_.width)}});
    return p + "out";
}

std::string ConformerWriter::residual(const std::string& x, const std::string& y, const std::string& p, bool halve) {
    std::string added = y;
    // With halve, the branch adds y x 0.5, as both feed-forwards do; attention and convolution add
    // y whole.
    if (halve) {
        b_.op("mul", {{"x", y}, {"y", "cf_half"}}, {{p + "halved", shape_.dtype, rows(shape_.width)}});
        added = p + "halved";
    }
    b_.op("add", {{"x", x}, {"y", added}}, {{p + "res", shape_.dtype, rows(shape_.width)}});
    return p + "res";
}

std::string ConformerWriter::feedForward(const std::string& x, const std::string& p) {
    // Layer norm, projection up to ffWidth, SiLU, projection back to width, then a half-weighted
    // residual onto the unnormalized input.
    const std::string n = layerNorm(x, p + "ln_");
    const std::string up = linear(n, p + "up_", shape_.width, shape_.ffWidth);
    b_.op("silu", {{"x", up}}, {{p + "act", shape_.dtype, rows(shape_.ffWidth)}});
    const std::string down = linear(p + "act", p + "down_", shape_.ffWidth, shape_.width);
    return residual(x, down, p, true);
}

// [1, rows, width] -> [1, heads, rows, headWidth]
std::string ConformerWriter::toHeads(const std::string& x, const std::string& name, int64_t rowCount) {
    const ConformerShape& s = shape_;
    // Also leaves "<name>_split" [1, rows, heads, headWidth] defined; attention and relativeScores
    // add their per-head biases to p + "q_split", so toHeads must have run on the queries first.
    b_.op("reshape", {{"x", x}, {"shape", b_.ints({1, dim(rowCount), dim(s.heads), dim(s.headWidth())})}},
          {{name + "_split", s.dtype, {1, rowCount, s.heads, s.headWidth()}}});
    b_.op("transpose", {{"x", name + "_split"}, {"perm", "cf_to_heads"}},
          {{name + "_heads", s.dtype, {1, s.heads, rowCount, s.headWidth()}}});
    return name + "_heads";
}

// The position term of relative self-attention: (q + bias_v) against the projected position
// table, shifted so that column j of row i holds the score of relative position C + i - j for
// C carried rows (pad one column, fold, drop the first row, unfold, keep the first K columns).
std::string ConformerWriter::relativeScores(const std::string& q, const std::string& p) {
    const ConformerShape& s = shape_;
    const int64_t t = s.frames;
    const int64_t keys = s.keyFrames();
    const int64_t positions = keys + t - 1;
    // The position table gets its own bias-free projection over all K + T - 1 rows, split into
    // heads like the keys.
    const std::string projected = linear("cf_positions", p + "pos_", s.width, s.width, false, positions);
    const std::string posHeads = toHeads(projected, p + "pos", positions);
    weight(p + "bias_v", {s.heads, s.headWidth()}, 0.1f);
    // bias_v, shaped [heads, headWidth], broadcasts over the rows of the split queries before they
    // are moved to head-major order.
    b_.op("add", {{"x", q + "_split"}, {"y", p + "bias_v"}}, {{p + "qv", s.dtype, {1, t, s.heads, s.headWidth()}}});
    b_.op("transpose", {{"x", p + "qv"}, {"perm", "cf_to_heads"}}, {{p + "qv_heads", s.dtype, {1, s.heads, t, s.headWidth()}}});
    b_.op("matmul", {{"x", p + "qv_heads"}, {"y", posHeads}, {"transpose_x", b_.boolScalar(false)}, {"transpose_y", b_.boolScalar(true)}},
          {{p + "bd", s.dtype, {1, s.heads, t, positions}}});
    // One zero column goes in front of the last axis (pad pairs are before/after per axis).
    b_.op("pad", {{"x", p + "bd"}, {"pad", b_.ints({0, 0, 0, 0, 0, 0, 1, 0})}, {"mode", b_.string("constant")},
                  {"constant_val", b_.floatScalar(0.0f, s.dtype)}},
          {{p + "bd_padded", s.dtype, {1, s.heads, t, positions + 1}}});
    // Worked case T = 2, K = 3 (4 positions): after the fold, drop and unfold, row 0 holds bd
    // columns 1 to 3 followed by a pad zero, and row 1 holds columns 0 to 3. Keeping K columns
    // gives out[i][j] = bd[i][j + T - 1 - i].
    b_.op("reshape", {{"x", p + "bd_padded"}, {"shape", b_.ints({1, dim(s.heads), dim(positions + 1), dim(t)})}},
          {{p + "bd_folded", s.dtype, {1, s.heads, positions + 1, t}}});
    b_.op("slice_by_index", {{"x", p + "bd_folded"}, {"begin", b_.ints({0, 0, 1, 0})},
                             {"end", b_.ints({1, dim(s.heads), dim(positions + 1), dim(t)})}},
          {{p + "bd_dropped", s.dtype, {1, s.heads, positions, t}}});
    b_.op("reshape", {{"x", p + "bd_dropped"}, {"shape", b_.ints({1, dim(s.heads), dim(t), dim(positions)})}},
          {{p + "bd_unfolded", s.dtype, {1, s.heads, t, positions}}});
    b_.op("slice_by_index", {{"x", p + "bd_unfolded"}, {"begin", b_.ints({0, 0, 0, 0})},
                             {"end", b_.ints({1, dim(s.heads), dim(t), dim(keys)})}},
          {{p + "bd_shifted", s.dtype, {1, s.heads, t, keys}}});
    return p + "bd_shifted";
}

// The rows of a block's cache (row `blockIndex_` of `cache`) in the blocks' value type.
std::string ConformerWriter::blockCache(const std::string& cache, const std::string& p, Shape rowShape) {
    // The cache is fp32 [1, blocks, ...]; this block's row is sliced along axis 1 and reshaped to
    // rowShape. For example, block 2 with rowShape {1, 4, 256} uses begin {0, 2, 0, 0} and end {1,
    // 3, 4, 256}. The row is then cast to the blocks' dtype unless that is already fp32.
    const int32_t i = blockIndex_;
    std::vector<int32_t> begin{0, i}, end{1, i + 1};
    Shape sliced{1, 1};
    for (size_t d = 1; d < rowShape.size(); ++d) {
        begin.push_back(0);
        end.push_back(dim(rowShape[d]));
        sliced.push_back(rowShape[d]);
    }
    b_.op("slice_by_index", {{"x", cache}, {"begin", b_.ints(begin)}, {"end", b_.ints(end)}}, {{p + "cache4", "fp32", sliced}});
    std::vector<int32_t> shape;
    for (int64_t d : rowShape) shape.push_back(dim(d));
    b_.op("reshape", {{"x", p + "cache4"}, {"shape", b_.ints(shape)}}, {{p + "cache32", "fp32", rowShape}});
    if (shape_.dtype == "fp32") return p + "cache32";
    b_.op("cast", {{"x", p + "cache32"}, {"dtype", b_.string(shape_.dtype)}}, {{p + "cache", shape_.dtype, rowShape}});
    return p + "cache";
}

std::string ConformerWriter::attention(const std::string& x, const std::string& p) {
    const ConformerShape& s = shape_;
    const int64_t t = s.frames;
    const int64_t keys = s.keyFrames();
    const std::string n = layerNorm(x, p + "ln_");
    // Queries always come from the current frames only; keys and values come from context, which
    // the cache branch widens.
    std::string context = n;
    if (s.cacheFrames > 0) {
        // Keys and values also cover the carried rows; the last cacheFrames rows carry on.
        const std::string carried = blockCache(caches_->channel, p + "ch_", {1, s.cacheFrames, s.width});
        b_.op("concat", {{"values", "(" + carried + ", " + n + ")"}, {"axis", b_.intScalar(1)}, {"interleave", b_.boolScalar(false)}},
              {{p + "kv_in", s.dtype, {1, keys, s.width}}});
        // Rows t to K of the joined sequence, the newest cacheFrames rows, become this block's
        // next channel-cache row.
        b_.op("slice_by_index", {{"x", p + "kv_in"}, {"begin", b_.ints({0, dim(t), 0})}, {"end", b_.ints({1, dim(keys), dim(s.width)})}},
              {{p + "ch_next", s.dtype, {1, s.cacheFrames, s.width}}});
        channelOuts_.push_back(p + "ch_next");
        context = p + "kv_in";
    }
    const std::string q = toHeads(linear(n, p + "q_", s.width, s.width), p + "q", t);
    // Keys and values have a bias and K rows; the query projection has none.
    const std::string k = toHeads(linear(context, p + "k_", s.width, s.width, true, keys), p + "k", keys);
    const std::string v = toHeads(linear(context, p + "v_", s.width, s.width, true, keys), p + "v", keys);
    std::string queries = q;
    // For relative attention, the content term uses queries plus bias_u, and the position term
    // from relativeScores uses queries plus bias_v; both are added before scaling.
    if (s.relativePositions) {
        weight(p + "bias_u", {s.heads, s.headWidth()}, 0.1f);
        b_.op("add", {{"x", p + "q_split"}, {"y", p + "bias_u"}}, {{p + "qu", s.dtype, {1, t, s.heads, s.headWidth()}}});
        b_.op("transpose", {{"x", p + "qu"}, {"perm", "cf_to_heads"}}, {{p + "qu_heads", s.dtype, {1, s.heads, t, s.headWidth()}}});
        queries = p + "qu_heads";
    }
    b_.op("matmul", {{"x", queries}, {"y", k}, {"transpose_x", b_.boolScalar(false)}, {"transpose_y", b_.boolScalar(true)}},
          {{p + "scores", s.dtype, {1, s.heads, t, keys}}});
    std::string scores = p + "scores";
    if (s.relativePositions) {
        b_.op("add", {{"x", scores}, {"y", relativeScores(p + "q", p)}}, {{p + "scores_rel", s.dtype, {1, s.heads, t, keys}}});
        scores = p + "scores_rel";
    }
    // Scaled after the position term is added, then softmax over the keys.
    b_.op("mul", {{"x", scores}, {"y", "cf_scale"}}, {{p + "scaled", s.dtype, {1, s.heads, t, keys}}});
    b_.op("softmax", {{"x", p + "scaled"}, {"axis", b_.intScalar(-1)}}, {{p + "weights", s.dtype, {1, s.heads, t, keys}}});
    b_.op("matmul", {{"x", p + "weights"}, {"y", v}, {"transpose_x", b_.boolScalar(false)}, {"transpose_y", b_.boolScalar(false)}},
          {{p + "context", s.dtype, {1, s.heads, t, s.headWidth()}}});
    // Heads back to [1, T, heads, headWidth], flattened to width, projected and added to the input
    // in full.
    b_.op("transpose", {{"x", p + "context"}, {"perm", "cf_to_heads"}}, {{p + "context_t", s.dtype, {1, t, s.heads, s.headWidth()}}});
    b_.op("reshape", {{"x", p + "context_t"}, {"shape", b_.ints({1, dim(t), dim(s.width)})}}, {{p + "context_flat", s.dtype, rows(s.width)}});
    return residual(x, linear(p + "context_flat", p + "o_", s.width, s.width), p, false);
}

std::string ConformerWriter::convolution(const std::string& x, const std::string& p) {
    const ConformerShape& s = shape_;
    const Shape channels{1, s.width, s.frames};
    const std::string n = layerNorm(x, p + "ln_");
    // The pointwise projection to twice the width is split into halves a and g; a x sigmoid(g)
    // brings it back to width.
    const std::string up = linear(n, p + "pw1_", s.width, 2 * s.width);
    b_.op("split", {{"x", up}, {"num_splits", b_.intScalar(2)}, {"axis", b_.intScalar(-1)}},
          {{p + "a", s.dtype, rows(s.width)}, {p + "g", s.dtype, rows(s.width)}});
    b_.op("sigmoid", {{"x", p + "g"}}, {{p + "gate", s.dtype, rows(s.width)}});
    b_.op("mul", {{"x", p + "a"}, {"y", p + "gate"}}, {{p + "glu", s.dtype, rows(s.width)}});
    // Channel-major [1, width, T] for the depthwise convolution, whose kernel [width, 1, taps]
    // with groups = width gives each channel its own filter.
    b_.op("transpose", {{"x", p + "glu"}, {"perm", "cf_to_channels"}}, {{p + "channels", s.dtype, channels}});
    weight(p + "dw", {s.width, 1, s.kernelTaps}, 0.3f);
    std::string convolved = p + "channels";
    std::string padding = "same";
    if (s.cacheFrames > 0) {
        // Causal: the carried columns stand in front, and the last of them carry on.
        const int64_t carried = s.kernelTaps - 1;
        const std::string cache = blockCache(caches_->time, p + "tm_", {1, s.width, carried});
        b_.op("concat", {{"values", "(" + cache + ", " + convolved + ")"}, {"axis", b_.intScalar(2)}, {"interleave", b_.boolScalar(false)}},
              {{p + "causal", s.dtype, {1, s.width, s.frames + carried}}});
        // The last taps - 1 columns of the joined input become this block's next time-cache row.
        b_.op("slice_by_index", {{"x", p + "causal"}, {"begin", b_.ints({0, 0, dim(s.frames)})},
                                 {"end", b_.ints({1, dim(s.width), dim(s.frames + carried)})}},
              {{p + "tm_next", s.dtype, {1, s.width, carried}}});
        timeOuts_.push_back(p + "tm_next");
        convolved = p + "causal";
        padding = "valid";
    }
    b_.op("conv", {{"x", convolved}, {"weight", p + "dw"}, {"strides", b_.ints({1})}, {"pad_type", b_.string(padding)},
                   {"dilations", b_.ints({1})}, {"groups", b_.intScalar(dim(s.width))}},
          {{p + "dw_out", s.dtype, channels}});
    weight(p + "bn_mean", {s.width}, 0.1f);
    // Batch-norm variance is fixed at 1, while mean, gamma and beta are random.
    b_.constFloats(p + "bn_var", s.dtype, {s.width}, std::vector<float>(static_cast<size_t>(s.width), 1.0f));
    weight(p + "bn_gamma", {s.width}, 1.0f);
    weight(p + "bn_beta", {s.width}, 0.1f);
    b_.op("batch_norm", {{"x", p + "dw_out"}, {"mean", p + "bn_mean"}, {"variance", p + "bn_var"}, {"gamma", p + "bn_gamma"},
                         {"beta", p + "bn_beta"}, {"epsilon", b_.floatScalar(1e-5f, s.dtype)}},
          {{p + "bn", s.dtype, channels}});
    b_.op("silu", {{"x", p + "bn"}}, {{p + "act", s.dtype, channels}});
    b_.op("transpose", {{"x", p + "act"}, {"perm", "cf_to_channels"}}, {{p + "frames", s.dtype, rows(s.width)}});
    return residual(x, linear(p + "frames", p + "pw2_", s.width, s.width), p, false);
}

std::string ConformerWriter::block(const std::string& x, const std::string& p) {
    // The module order also fixes the order in which weights are drawn, so reordering it changes
    // every later weight.
    std::string y = feedForward(x, p + "ff1_");
    y = attention(y, p + "att_");
    y = convolution(y, p + "conv_");
    y = feedForward(y, p + "ff2_");
    return layerNorm(y, p + "final_");
}

std::string ConformerWriter::blocks(const std::string& x, int count, const std::function<void(int)>& onBlock) {
    writeConstants();
    std::string y = x;
    for (int i = 0; i < count; ++i) {
        y = block(y, "b" + std::to_string(i) + "_");
        // Called after each block with the number of blocks written so far, 1 for the first.
        if (onBlock) onBlock(i + 1);
    }
    return y;
}

// The blocks' updated caches, one row each, stacked into an fp32 output.
std::string ConformerWriter::stackCaches(const std::vector<std::string>& caches, const std::string& out, Shape rowShape) {
    // Stacks the rows along axis 1 into [1, count, rowShape[1:]]. In non-fp32 blocks the stack
    // goes under "<out>_t" and is cast, so the named output is always fp32.
    std::string values;
    for (const auto& cache : caches) values += (values.empty() ? "(" : ", ") + cache;
    Shape stacked{1, static_cast<int64_t>(caches.size())};
    stacked.insert(stacked.end(), rowShape.begin() + 1, rowShape.end());
    const std::string inner = shape_.dtype == "fp32" ? out : out + "_t";
    b_.op("stack", {{"values", values + ")"}, {"axis", b_.intScalar(1)}}, {{inner, shape_.dtype, stacked}});
    if (inner != out) b_.op("cast", {{"x", inner}, {"dtype", b_.string("fp32")}}, {{out, "fp32", stacked}});
    return out;
}

std::string ConformerWriter::cachedBlocks(const std::string& x, int count, const ConformerCacheNames& caches) {
    writeConstants();
    // The caller's names are held only for this call; blockIndex_ doubles as the loop counter and
    // the cache row blockCache reads.
    caches_ = &caches;
    std::string y = x;
    for (blockIndex_ = 0; blockIndex_ < count; ++blockIndex_) y = block(y, "b" + std::to_string(blockIndex_) + "_");
    // Channel rows are [1, cacheFrames, width] and time rows [1, width, kernelTaps - 1], in block
    // order.
    stackCaches(channelOuts_, caches.channelOut, {1, shape_.cacheFrames, shape_.width});
    stackCaches(timeOuts_, caches.timeOut, {1, shape_.width, shape_.kernelTaps - 1});
    caches_ = nullptr;
    return y;
}

std::vector<MatrixProduct> conformerBlockProducts(const ConformerShape& s) {
    // Each entry lists a product's rows, outputs, inputs and how many such products a block has,
    // in the order flops() reads them.
    std::vector<MatrixProduct> products{
        {s.frames, s.ffWidth, s.width, 2},     // feed-forwards up
        {s.frames, s.width, s.ffWidth, 2},     // and down
        {s.frames, s.width, s.width, 3},       // q, out, second pointwise convolution
        {s.keyFrames(), s.width, s.width, 2},  // k, v
        {s.frames, 2 * s.width, s.width, 1},   // first pointwise convolution
    };
    // The relative-position projection runs over all K + T - 1 table rows.
    if (s.relativePositions) products.push_back({s.keyFrames() + s.frames - 1, s.width, s.width, 1});
    return products;
}

double ConformerWriter::flops(int count) const {
    const ConformerShape& s = shape_;
    const double t = static_cast<double>(s.frames);
    const double keys = static_cast<double>(s.keyFrames());
    const double w = static_cast<double>(s.width);
    // 2 x T x K x width counts the multiply-adds of the score products or the context products
    // over all heads together; the leading 2 counts both. The depthwise convolution adds 2 x T x
    // width x taps.
    double perBlock = 2.0 * 2 * t * keys * w  // scores and context over every head
                      + 2.0 * t * w * static_cast<double>(s.kernelTaps);
    for (const MatrixProduct& p : conformerBlockProducts(s)) perBlock += 2.0 * double(p.rows * p.outputs * p.inputs) * p.count;
    // The position-score product, T rows against K + T - 1 positions. Norms, softmax and
    // elementwise ops are not counted. For example, T = 4, K = 4, width 8 and taps 3 give 512 +
    // 192 before the projections.
    if (s.relativePositions) perBlock += 2.0 * t * (keys + t - 1) * w;
    return count * perBlock;
}

}  // namespace sonalith::testsupport
