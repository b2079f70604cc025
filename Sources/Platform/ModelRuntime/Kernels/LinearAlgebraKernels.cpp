// matmul, linear and einsum: every one becomes (batched) row-major products through `gemm`.
#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"
#include "Platform/ModelRuntime/Kernels/KernelOperands.hpp"
#include "Platform/ModelRuntime/Kernels/KernelTable.hpp"
#include "Platform/ModelRuntime/Kernels/MatrixKernels.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <numeric>
#include <string>
#include <vector>

namespace sonalith::ml {

namespace {

using kernels::MatrixOperand;
using kernels::Rounding;

// One side of a matmul seen as a stack of matrices.
struct MatmulSide {
    // Every dim before the last two; empty for a plain matrix.
    Shape batch;
    int64_t rows = 0;  // as stored
    int64_t cols = 0;
    bool isTransposed = false;

    // With `isTransposed` the stored [rows, cols] matrix is read as [cols, rows]; for example x
    // stored [2, 3] with transpose_x gives M = 3 and K = 2.
    int64_t outerDim() const { return isTransposed ? cols : rows; }  // M for x, K for y
    int64_t innerDim() const { return isTransposed ? rows : cols; }  // K for x, N for y
    int64_t size() const { return rows * cols; }
};

MatmulSide matmulSide(const Tensor& value, bool isTransposed, bool isLeft) {
    Shape shape = value.shape();
    // A rank-1 left operand [K] becomes a row [1, K], and a rank-1 right operand [K] becomes a
    // column [K, 1]. `matmul` later leaves these added dims out of the output shape. Rank 0 is
    // rejected before this is called.
    if (shape.size() == 1) shape.insert(isLeft ? shape.begin() : shape.end(), 1);
    const size_t rank = shape.size();
    return MatmulSide{.batch = Shape(shape.begin(), shape.end() - 2),
                      .rows = shape[rank - 2],
                      .cols = shape[rank - 1],
                      .isTransposed = isTransposed};
}

struct MatmulPlan {
    MatmulSide left, right;
    Shape batch;
    // `batch` is the broadcast of both sides' batch shapes; m, n and k are the sizes of a single
    // product.
    int64_t m = 0, n = 0, k = 0;
};

// int32 products wrap like the other int32 ops; there is no BLAS for them, and they only ever
// hold small index arithmetic.
void integerProduct(const MatmulPlan& p, const int32_t* a, const int32_t* b, int32_t* c) {
    for (int64_t i = 0; i < p.m; ++i) {
        for (int64_t j = 0; j < p.n; ++j) {
            // The sum is unsigned so that overflow wraps with defined behaviour, and the
            // conversion back to int32 keeps the low 32 bits. Each operand is indexed with its
            // stored column count as the row length.
            uint32_t sum = 0;
            for (int64_t q = 0; q < p.k; ++q) {
                const int32_t left = p.left.isTransposed ? a[q * p.left.cols + i] : a[i * p.left.cols + q];
                const int32_t right = p.right.isTransposed ? b[j * p.right.cols + q] : b[q * p.right.cols + j];
                sum += static_cast<uint32_t>(left) * static_cast<uint32_t>(right);
            }
            c[i * p.n + j] = static_cast<int32_t>(sum);
        }
    }
}

void floatProducts(const MatmulPlan& p, const float* x, const float* y, float* out, const kernels::ProductEpilogue& epilogue) {
    const int64_t batchCount = dimProduct(p.batch, 0, p.batch.size());
    const bool isRightShared = dimProduct(p.right.batch, 0, p.right.batch.size()) == 1;
    const bool isLeftFull = dimProduct(p.left.batch, 0, p.left.batch.size()) == batchCount;
    // The fast path needs one right matrix shared by every batch position, one left matrix per
    // position, and the left operand not transposed, so the stacked left matrices form a single
    // (batch·m)×k matrix. For example, x [4, 10, 64] times y [64, 32] becomes one 40×32×64
    // product.
    if (isRightShared && isLeftFull && !p.left.isTransposed) {
        // The usual activation-times-weight case: one product over every batch row at once.
        kernels::gemm(batchCount * p.m, p.n, p.k, 1.0f, MatrixOperand{x, p.left.cols, false},
                      MatrixOperand{y, p.right.cols, p.right.isTransposed}, 0.0f, out, p.n, epilogue);
        return;
    }
    // Otherwise each batch position looks up its own left and right matrix; `broadcastOffsets`
    // returns matrix indices, which are scaled here by each side's matrix size.
    const std::vector<int64_t> leftAt = kernels::broadcastOffsets(p.left.batch, p.batch);
    const std::vector<int64_t> rightAt = kernels::broadcastOffsets(p.right.batch, p.batch);
    kernels::gemmEach(batchCount, p.m * p.n * p.k, [&](int64_t i) {
        const MatrixOperand a{x + leftAt[i] * p.left.size(), p.left.cols, p.left.isTransposed};
        const MatrixOperand b{y + rightAt[i] * p.right.size(), p.right.cols, p.right.isTransposed};
        // Each product writes its own m×n block at i·m·n, so the blocks never overlap.
        kernels::gemm(p.m, p.n, p.k, 1.0f, a, b, 0.0f, out + i * p.m * p.n, p.n, epilogue);
    });
}

void integerProducts(const MatmulPlan& p, const int32_t* x, const int32_t* y, int32_t* out) {
    const std::vector<int64_t> leftAt = kernels::broadcastOffsets(p.left.batch, p.batch);
    const std::vector<int64_t> rightAt = kernels::broadcastOffsets(p.right.batch, p.batch);
    // The integer path runs one product per batch position on this thread.
    for (size_t i = 0; i < leftAt.size(); ++i) {
        integerProduct(p, x + leftAt[i] * p.left.size(), y + rightAt[i] * p.right.size(),
                       out + static_cast<int64_t>(i) * p.m * p.n);
    }
}

MatmulPlan planMatmul(const OpContext& ctx, const Tensor& x, const Tensor& y) {
    const bool transposeX = ctx.boolParam("transpose_x", false);
    const bool transposeY = ctx.boolParam("transpose_y", false);
    if (x.rank() == 0 || y.rank() == 0) ctx.fail("x and y must have rank 1 or more");
    // Transposing a vector would move the inserted 1 into the contracted position, so it is
    // refused.
    if ((x.rank() == 1 && transposeX) || (y.rank() == 1 && transposeY)) {
        ctx.fail("a rank-1 operand cannot be transposed");
    }
    MatmulPlan p{.left = matmulSide(x, transposeX, true), .right = matmulSide(y, transposeY, false)};
    p.m = p.left.outerDim();
    p.k = p.left.innerDim();
    p.n = p.right.innerDim();
    if (p.right.outerDim() != p.k) {
        ctx.fail("x " + kernels::shapeText(x.shape()) + (transposeX ? " (transposed)" : "") + " and y " +
                 kernels::shapeText(y.shape()) + (transposeY ? " (transposed)" : "") +
                 " differ in the contracted dimension (" + std::to_string(p.k) + " vs " +
                 std::to_string(p.right.outerDim()) + ")");
    }
    // The batch shapes broadcast like elementwise operands, named in any error as "x batch" and "y
    // batch".
    p.batch = kernels::broadcastShapes(ctx, p.left.batch, "x batch", p.right.batch, "y batch");
    return p;
}

// What a product op does to each block of its output: round it where the output is fp16, and
// run the ops the executor folded into it, adding `residual` last when given.
kernels::ProductEpilogue productEpilogue(const OpContext& ctx, const Tensor* residual, int64_t outputs) {
    kernels::ProductEpilogue epilogue{.rounding = ctx.roundsToFloat16(0) ? Rounding::toFloat16 : Rounding::none};
    const FusedTail* tail = ctx.fusedTail();
    if (tail == nullptr) return epilogue;
    // Only silu is carried over; any other fused activation leaves the epilogue's default in
    // place.
    if (tail->activation == FusedTail::Activation::silu) epilogue.activation = kernels::EpilogueActivation::silu;
    epilogue.scale = tail->scale;
    if (residual != nullptr) {
        epilogue.residual = residual->f32();
        // The residual is read with the product's row length, so it must have exactly the output's
        // layout; callers only pass one with the output's shape.
        epilogue.ldResidual = outputs;
    }
    return epilogue;
}

void matmul(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Tensor& y = ctx.input("y");
    const bool isInteger = x.storage() == Storage::Int32 && y.storage() == Storage::Int32;
    if (!isInteger) {
        kernels::requireStorage(ctx, x, "x", Storage::Float32);
        kernels::requireStorage(ctx, y, "y", Storage::Float32);
    }
    const MatmulPlan p = planMatmul(ctx, x, y);
    // The dims added to a vector are left out: x [3] times y [3, 4] gives [4], and x [3] times y
    // [3] gives a rank-0 result.
    Shape outShape = p.batch;
    if (x.rank() > 1) outShape.push_back(p.m);
    if (y.rank() > 1) outShape.push_back(p.n);
    Tensor out = Tensor::uninitialized(isInteger ? Storage::Int32 : Storage::Float32, outShape);
    if (isInteger) {
        integerProducts(p, x.i32(), y.i32(), out.i32());
    } else {
        floatProducts(p, x.f32(), y.f32(), out.f32(), productEpilogue(ctx, nullptr, p.n));
    }
    ctx.setOutput(0, std::move(out));
    // Only the float epilogue rounds, so only that path marks the output as rounded.
    if (!isInteger && ctx.roundsToFloat16(0)) ctx.markRoundedToFloat16(0);
}

// A folded residual add whose residual does not have the product's shape (the add broadcasts)
// runs as the add op itself, after the product has run its other stages.
Tensor addedAfterwards(const OpContext& ctx, const Tensor& residual, const Tensor& product) {
    // Builds a context for the add op, with the residual as x and the product as y, reusing this
    // op's name, opset version and output type, and runs the add kernel from the table.
    OpContext add("add", ctx.opName(), ctx.opsetVersion(), {{"x", {&residual}, false}, {"y", {&product}, false}},
                  {ctx.outputType(0)});
    findKernel("add")(add);
    Tensor sum = std::move(add.output(0));
    // Rounds the sum only when this op's output is fp16 and the add kernel has not already rounded
    // it.
    if (ctx.roundsToFloat16(0) && !add.isRoundedToFloat16(0)) roundToFloat16({sum.f32(), static_cast<size_t>(sum.count())});
    return sum;
}

void linear(OpContext& ctx) {
    const Tensor& x = kernels::floatInput(ctx, "x");
    const Tensor& weight = kernels::floatInput(ctx, "weight");
    const Tensor* bias = kernels::optionalFloatInput(ctx, "bias");
    if (x.rank() == 0) ctx.fail("x must have rank 1 or more");
    if (weight.rank() != 2) {
        ctx.fail("weight must have rank 2 ([out, in]), got shape " + kernels::shapeText(weight.shape()));
    }
    const int64_t inputs = x.shape().back();
    const int64_t outputs = weight.shape()[0];
    if (weight.shape()[1] != inputs) {
        ctx.fail("weight " + kernels::shapeText(weight.shape()) + " does not take inputs of width " +
                 std::to_string(inputs) + " (x has shape " + kernels::shapeText(x.shape()) + ")");
    }
    if (bias != nullptr) kernels::requireCount(ctx, "bias", *bias, outputs);

    Shape outShape = x.shape();
    outShape.back() = outputs;
    Tensor out = Tensor::uninitialized(Storage::Float32, outShape);
    // Every leading dim is folded into rows: x [2, 5, 64] with weight [128, 64] is a 10×128×64
    // product with output [2, 5, 128]. A rank-1 x gives a single row.
    const int64_t rows = dimProduct(x.shape(), 0, x.shape().size() - 1);
    const FusedTail* tail = ctx.fusedTail();
    // The residual input is only read when the folded tail adds one.
    const Tensor* residual = tail != nullptr && tail->addsResidual ? &kernels::floatInput(ctx, "residual") : nullptr;
    const bool addsInPlace = residual != nullptr && residual->shape() == outShape;
    MatrixOperand w = kernels::weightOperand(weight, inputs, rows);
    // This overrides the packed flag that `weightOperand` set, using the context's own record of
    // the weight.
    w.isPackedHalf = ctx.hasPackedWeight();
    // When the residual broadcasts, the epilogue gets no residual but still applies rounding,
    // scale and activation; the add then runs after the product.
    kernels::ProductEpilogue epilogue = productEpilogue(ctx, addsInPlace ? residual : nullptr, outputs);
    epilogue.bias = bias != nullptr ? bias->f32() : nullptr;
    kernels::gemm(rows, outputs, inputs, 1.0f, MatrixOperand{x.f32(), inputs, false}, w, 0.0f, out.f32(), outputs, epilogue);
    if (residual != nullptr && !addsInPlace) out = addedAfterwards(ctx, *residual, out);
    ctx.setOutput(0, std::move(out));
    // Both paths have already rounded by now, through the epilogue or through `addedAfterwards`.
    if (ctx.roundsToFloat16(0)) ctx.markRoundedToFloat16(0);
}

// --- einsum -----------------------------------------------------------------------------------
// Any two-operand equation whose letters each appear once per operand, with every letter either
// kept in the output or shared by both operands, is a batched matrix product: letters in both
// operands and the output are batch dims, letters in both operands only are contracted, the
// rest are the free rows (first operand) and columns (second operand).

struct EinsumEquation {
    // Each term holds the letters of one operand or of the output, with spaces removed.
    std::string left, right, out;
};

[[noreturn]] void refuseEquation(const OpContext& ctx, const std::string& equation, const std::string& why) {
    throw ModelError(ModelError::Kind::unsupported, "op \"einsum\" (" + ctx.opName() + "): equation \"" +
                                                        equation + "\" is not supported: " + why);
}

bool hasRepeatedLetter(const std::string& term) {
    // Indexed by byte value; `parseEquation` has already rejected non-letters in the term, so
    // every index is below 128.
    std::array<bool, 128> seen{};
    for (char c : term) {
        if (seen[static_cast<unsigned char>(c)]) return true;
        seen[static_cast<unsigned char>(c)] = true;
    }
    return false;
}

EinsumEquation parseEquation(const OpContext& ctx, const std::string& equation) {
    std::string text;
    for (char c : equation) {
        if (c != ' ') text += c;
    }
    const size_t arrow = text.find("->");
    const size_t comma = text.find(',');
    if (text.find("...") != std::string::npos) refuseEquation(ctx, equation, "ellipsis");
    if (arrow == std::string::npos) refuseEquation(ctx, equation, "no explicit output (\"->\")");
    // There must be exactly one comma, and it must come before the arrow.
    if (comma == std::string::npos || comma > arrow || text.find(',', comma + 1) != std::string::npos) {
        refuseEquation(ctx, equation, "it must have exactly two operands");
    }
    // For example, "bij, bjk -> bik" gives "bij", "bjk" and "bik".
    EinsumEquation parsed{text.substr(0, comma), text.substr(comma + 1, arrow - comma - 1), text.substr(arrow + 2)};
    for (const std::string* term : {&parsed.left, &parsed.right, &parsed.out}) {
        for (char c : *term) {
            if (!std::isalpha(static_cast<unsigned char>(c))) {
                refuseEquation(ctx, equation, std::string("unexpected character '") + c + "'");
            }
        }
        if (hasRepeatedLetter(*term)) refuseEquation(ctx, equation, "a letter repeats within one term");
    }
    return parsed;
}

// Letter groups in the order the product lays them out.
struct EinsumPlan {
    std::string batch, rows, cols, contracted;
};

EinsumPlan planEinsum(const OpContext& ctx, const std::string& equation, const EinsumEquation& terms) {
    EinsumPlan plan;
    auto in = [](const std::string& term, char c) { return term.find(c) != std::string::npos; };
    // Batch, row and column letters keep the order they have in the output. For "bij,bjk->bik", b
    // is batch, i a row and k a column.
    for (char c : terms.out) {
        const bool inLeft = in(terms.left, c), inRight = in(terms.right, c);
        if (inLeft && inRight) plan.batch += c;
        else if (inLeft) plan.rows += c;
        else if (inRight) plan.cols += c;
        else refuseEquation(ctx, equation, std::string("output letter '") + c + "' is in no operand");
    }
    // Contracted letters keep the left operand's order, which the right operand's layout then
    // follows. Here j is the contracted letter.
    for (char c : terms.left) {
        if (in(terms.out, c)) continue;
        if (!in(terms.right, c)) refuseEquation(ctx, equation, std::string("letter '") + c + "' is summed within one operand");
        plan.contracted += c;
    }
    // Right letters that are shared but not kept were already recorded as contracted above, so
    // this loop only checks for letters that appear in the right operand alone.
    for (char c : terms.right) {
        if (!in(terms.out, c) && !in(terms.left, c)) {
            refuseEquation(ctx, equation, std::string("letter '") + c + "' is summed within one operand");
        }
    }
    return plan;
}

// An operand laid out for the product: either its own storage (when its letters already come
// in a usable order) or a transposed copy.
struct EinsumOperand {
    const float* data = nullptr;
    Shape batch;
    bool isTransposed = false;
    // Owns the permuted data when a copy is needed, with `data` pointing into it. A moved vector
    // keeps its buffer, so returning the operand by value leaves `data` valid.
    std::vector<float> copy;
};

std::vector<size_t> letterOrder(const std::string& term, const std::string& order) {
    std::vector<size_t> perm;
    // perm[i] is the position in `term` of order[i]: term "bji" with order "bij" gives {0, 2, 1}.
    for (char c : order) perm.push_back(term.find(c));
    return perm;
}

bool isIdentity(const std::vector<size_t>& perm) {
    for (size_t i = 0; i < perm.size(); ++i) {
        if (perm[i] != i) return false;
    }
    return true;
}

// `inner` is the letters on the product's inner side (rows or cols), `contracted` the shared ones.
// The plain layout is batch + outer + contracted for the left operand, batch + contracted + outer
// for the right; the other order is used through the transpose flag.
EinsumOperand layOut(const Tensor& value, const std::string& term, const std::string& batch,
                     const std::string& outer, const std::string& contracted, bool isLeft) {
    EinsumOperand operand;
    // The batch sizes are this operand's own, which may be 1 and are broadcast later through the
    // offsets.
    for (char c : batch) operand.batch.push_back(value.shape()[term.find(c)]);
    const std::string plain = isLeft ? batch + outer + contracted : batch + contracted + outer;
    const std::string swapped = isLeft ? batch + contracted + outer : batch + outer + contracted;
    if (isIdentity(letterOrder(term, plain))) {
        operand.data = value.f32();
    } else if (isIdentity(letterOrder(term, swapped))) {
        operand.data = value.f32();
        operand.isTransposed = true;
    } else {
        // Any other order is permuted into the plain layout.
        operand.copy.resize(static_cast<size_t>(value.count()));
        kernels::permuteInto(value.f32(), value.shape(), letterOrder(term, plain), operand.copy.data());
        operand.data = operand.copy.data();
    }
    return operand;
}

int64_t letterSize(const OpContext& ctx, const EinsumEquation& terms, const Tensor& left, const Tensor& right,
                   char c) {
    const size_t inLeft = terms.left.find(c), inRight = terms.right.find(c);
    const int64_t l = inLeft == std::string::npos ? 1 : left.shape()[inLeft];
    const int64_t r = inRight == std::string::npos ? 1 : right.shape()[inRight];
    // Sizes must match unless one side is 1, which lets batch letters broadcast; the larger size
    // wins. A letter in only one operand takes that operand's size.
    if (inLeft != std::string::npos && inRight != std::string::npos && l != r && l != 1 && r != 1) {
        ctx.fail(std::string("dimension '") + c + "' differs between the operands (" + std::to_string(l) +
                 " vs " + std::to_string(r) + ")");
    }
    return std::max(l, r);
}

void einsum(OpContext& ctx) {
    const std::vector<const Tensor*> values = ctx.inputList("values");
    const std::string equation = ctx.stringParam("equation");
    if (values.size() != 2) refuseEquation(ctx, equation, "it must have exactly two operands");
    const EinsumEquation terms = parseEquation(ctx, equation);
    const Tensor& left = *values[0];
    const Tensor& right = *values[1];
    if (left.storage() != Storage::Float32 || right.storage() != Storage::Float32) {
        ctx.fail("both operands must be float tensors");
    }
    if (static_cast<size_t>(left.rank()) != terms.left.size() || static_cast<size_t>(right.rank()) != terms.right.size()) {
        ctx.fail("operand shapes " + kernels::shapeText(left.shape()) + " and " + kernels::shapeText(right.shape()) +
                 " do not match the equation \"" + equation + "\"");
    }
    const EinsumPlan plan = planEinsum(ctx, equation, terms);
    // Contracted sizes must match exactly, with no broadcasting of 1.
    for (char c : plan.contracted) {
        if (left.shape()[terms.left.find(c)] != right.shape()[terms.right.find(c)]) {
            ctx.fail(std::string("contracted dimension '") + c + "' differs between the operands (" +
                     std::to_string(left.shape()[terms.left.find(c)]) + " vs " +
                     std::to_string(right.shape()[terms.right.find(c)]) + ")");
        }
    }
    Shape batch;
    for (char c : plan.batch) batch.push_back(letterSize(ctx, terms, left, right, c));
    auto sizeOf = [&](const std::string& letters) {
        int64_t size = 1;
        for (char c : letters) size *= letterSize(ctx, terms, left, right, c);
        return size;
    };
    // For "bij,bjk->bik" with shapes [2, 3, 4] and [2, 4, 5], this gives batch [2], m = 3, n = 5
    // and k = 4.
    const int64_t m = sizeOf(plan.rows), n = sizeOf(plan.cols), k = sizeOf(plan.contracted);

    const EinsumOperand a = layOut(left, terms.left, plan.batch, plan.rows, plan.contracted, true);
    const EinsumOperand b = layOut(right, terms.right, plan.batch, plan.cols, plan.contracted, false);
    Shape outShape;
    for (char c : terms.out) outShape.push_back(letterSize(ctx, terms, left, right, c));
    Tensor out = Tensor::zeros(Storage::Float32, outShape);

    const std::string productOrder = plan.batch + plan.rows + plan.cols;
    // The products come out ordered batch, rows, cols. If the output lists its letters in that
    // order they are written straight into `out`; otherwise they go to scratch space and are
    // permuted, so "bij,bjk->bki" permutes "bik" by {0, 2, 1}.
    const bool isDirect = productOrder == terms.out;
    std::vector<float> product;
    if (!isDirect) product.resize(static_cast<size_t>(out.count()));
    float* target = isDirect ? out.f32() : product.data();

    const std::vector<int64_t> leftOffsets = kernels::broadcastOffsets(a.batch, batch);
    const std::vector<int64_t> rightOffsets = kernels::broadcastOffsets(b.batch, batch);
    for (size_t i = 0; i < leftOffsets.size(); ++i) {
        // Each batch matrix holds m·k elements whether stored plain, transposed or copied. The
        // leading dimension is the stored row length: m when transposed, otherwise k.
        const MatrixOperand ma{a.data + leftOffsets[i] * m * k, a.isTransposed ? m : k, a.isTransposed};
        const MatrixOperand mb{b.data + rightOffsets[i] * k * n, b.isTransposed ? k : n, b.isTransposed};
        kernels::gemm(m, n, k, 1.0f, ma, mb, 0.0f, target + static_cast<int64_t>(i) * m * n, n);
    }
    if (!isDirect) {
        Shape productShape;
        for (char c : productOrder) productShape.push_back(letterSize(ctx, terms, left, right, c));
        kernels::permuteInto(product.data(), productShape, letterOrder(productOrder, terms.out), out.f32());
    }
    ctx.setOutput(0, std::move(out));
}

}  // namespace

// A name already in the table makes `registerKernel` throw.
void registerLinearAlgebraKernels(KernelTable& table) {
    registerKernel(table, "matmul", matmul);
    registerKernel(table, "linear", linear);
    registerKernel(table, "einsum", einsum);
}

}  // namespace sonalith::ml
