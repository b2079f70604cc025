// scaled_dot_product_attention: softmax(Q Kᵀ / sqrt(E) + M) V per batch position, with NumPy
// broadcasting across the batch dims of query, key, value and mask.
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"
#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"
#include "Platform/ModelRuntime/Kernels/KernelOperands.hpp"
#include "Platform/ModelRuntime/Kernels/MatrixKernels.hpp"
#include "Platform/ModelRuntime/Kernels/SoftmaxRow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace sonalith::ml {

namespace {

using kernels::MatrixOperand;

Shape batchDims(const Tensor& value) { return Shape(value.shape().begin(), value.shape().end() - 2); }

const Tensor& attentionInput(const OpContext& ctx, const char* name) {
    const Tensor& value = kernels::floatInput(ctx, name);
    if (value.rank() < 2) {
        ctx.fail(std::string(name) + " must have rank 2 or more (got shape " + kernels::shapeText(value.shape()) + ")");
    }
    return value;
}

// The mask seen at rank(batch) + 2, right-aligned; bool true keeps a position, false masks it.
struct AttentionMask {
    const Tensor* tensor = nullptr;
    Shape batch;
    int64_t rows = 1;
    int64_t cols = 1;
};

AttentionMask readMask(const OpContext& ctx, const Shape& batch, int64_t queries, int64_t keys) {
    AttentionMask mask;
    mask.tensor = ctx.optionalInput("attn_mask");
    if (mask.tensor == nullptr) return mask;
    const Tensor& value = *mask.tensor;
    if (value.storage() != Storage::Float32 && value.storage() != Storage::Bool) {
        ctx.fail(std::string("attn_mask must be float or bool (got ") + kernels::storageName(value.storage()) + ")");
    }
    Shape target = batch;
    target.push_back(queries);
    target.push_back(keys);
    if (kernels::broadcastShapes(ctx, value.shape(), "attn_mask", target, "the scores") != target) {
        ctx.fail("attn_mask " + kernels::shapeText(value.shape()) + " does not broadcast to the scores " +
                 kernels::shapeText(target));
    }
    Shape full(target.size() - static_cast<size_t>(value.rank()), 1);
    full.insert(full.end(), value.shape().begin(), value.shape().end());
    mask.rows = full[full.size() - 2];
    mask.cols = full.back();
    mask.batch.assign(full.begin(), full.end() - 2);
    return mask;
}

void applyMask(const AttentionMask& mask, int64_t batchOffset, float* scores, int64_t queries, int64_t keys) {
    const int64_t base = batchOffset * mask.rows * mask.cols;
    for (int64_t l = 0; l < queries; ++l) {
        const int64_t row = base + (mask.rows == 1 ? 0 : l) * mask.cols;
        float* scoreRow = scores + l * keys;
        if (mask.tensor->storage() == Storage::Bool) {
            const uint8_t* keep = mask.tensor->b8() + row;
            for (int64_t s = 0; s < keys; ++s) {
                if (keep[mask.cols == 1 ? 0 : s] == 0) scoreRow[s] = -std::numeric_limits<float>::infinity();
            }
        } else {
            const float* add = mask.tensor->f32() + row;
            for (int64_t s = 0; s < keys; ++s) scoreRow[s] += add[mask.cols == 1 ? 0 : s];
        }
    }
}

void scaledDotProductAttention(OpContext& ctx) {
    const Tensor& query = attentionInput(ctx, "query");
    const Tensor& key = attentionInput(ctx, "key");
    const Tensor& value = attentionInput(ctx, "value");
    const int64_t queries = query.shape()[query.shape().size() - 2], depth = query.shape().back();
    const int64_t keys = key.shape()[key.shape().size() - 2], valueDepth = value.shape().back();
    if (key.shape().back() != depth) {
        ctx.fail("key " + kernels::shapeText(key.shape()) + " must end in the query depth " + std::to_string(depth));
    }
    if (value.shape()[value.shape().size() - 2] != keys) {
        ctx.fail("value " + kernels::shapeText(value.shape()) + " must have " + std::to_string(keys) +
                 " positions, as key has");
    }
    Shape batch = kernels::broadcastShapes(ctx, batchDims(query), "query batch", batchDims(key), "key batch");
    batch = kernels::broadcastShapes(ctx, batch, "query and key batch", batchDims(value), "value batch");
    const AttentionMask mask = readMask(ctx, batch, queries, keys);

    Shape outShape = batch;
    outShape.push_back(queries);
    outShape.push_back(valueDepth);
    Tensor out = Tensor::zeros(Storage::Float32, outShape);
    if (keys == 0 || queries == 0) {
        ctx.setOutput(0, std::move(out));
        return;
    }
    const std::vector<int64_t> queryAt = kernels::broadcastOffsets(batchDims(query), batch);
    const std::vector<int64_t> keyAt = kernels::broadcastOffsets(batchDims(key), batch);
    const std::vector<int64_t> valueAt = kernels::broadcastOffsets(batchDims(value), batch);
    const std::vector<int64_t> maskAt =
        mask.tensor == nullptr ? std::vector<int64_t>{} : kernels::broadcastOffsets(mask.batch, batch);
    const float scale = 1.0f / std::sqrt(static_cast<float>(depth));
    const auto head = [&](int64_t i) {
        const auto b = static_cast<size_t>(i);
        thread_local std::vector<float> scores;
        if (scores.size() < static_cast<size_t>(queries * keys)) scores.resize(static_cast<size_t>(queries * keys));
        const MatrixOperand q{query.f32() + queryAt[b] * queries * depth, depth, false};
        const MatrixOperand k{key.f32() + keyAt[b] * keys * depth, depth, true};
        kernels::gemm(queries, keys, depth, scale, q, k, 0.0f, scores.data(), keys);
        if (mask.tensor != nullptr) applyMask(mask, maskAt[b], scores.data(), queries, keys);
        for (int64_t l = 0; l < queries; ++l) kernels::softmaxInPlace(scores.data() + l * keys, keys);
        const MatrixOperand v{value.f32() + valueAt[b] * keys * valueDepth, valueDepth, false};
        kernels::gemm(queries, valueDepth, keys, 1.0f, MatrixOperand{scores.data(), keys, false}, v, 0.0f,
                      out.f32() + i * queries * valueDepth, valueDepth);
    };
    // Heads run side by side across the pool, each writing its own block of out. With a head for
    // every thread, each runs whole on one (its products split into the same parts, run in
    // order, so the sums are those of a head alone), and its softmax rows, which a head split
    // only in its products would run on the calling thread, are spread too. Fewer heads go as
    // gemmEach runs them: small ones side by side, large ones one after another, split.
    const auto heads = static_cast<int64_t>(queryAt.size());
    if (heads >= kernels::intraOpThreads()) {
        kernels::parallelFor(heads, head);
    } else {
        kernels::gemmEach(heads, queries * keys * (depth + valueDepth), head);
    }
    ctx.setOutput(0, std::move(out));
}

}  // namespace

void registerAttentionKernels(KernelTable& table) {
    registerKernel(table, "scaled_dot_product_attention", scaledDotProductAttention);
}

}  // namespace sonalith::ml
