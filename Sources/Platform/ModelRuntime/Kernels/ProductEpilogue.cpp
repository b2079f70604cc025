/*
 * Finishes blocks of a matrix product in place, row by row. Each row is rounded first, then runs
 * the optional SiLU, scale and residual stages, with rounding after every stage when the epilogue
 * rounds to fp16. finishProductBlock finds each row's slice of the residual. epilogueFrom moves
 * the residual pointer so a sub-block can be finished with coordinates relative to itself. Bias is
 * not applied here.
 */
#include "Platform/ModelRuntime/Kernels/ProductEpilogue.hpp"

#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/Kernels/VectorMath.hpp"

namespace sonalith::ml::kernels {

namespace {

void roundRow(const ProductEpilogue& e, float* row, int64_t count) {
    if (e.rounding == Rounding::toFloat16) roundThroughFloat16(row, static_cast<size_t>(count));
}

void finishRow(const ProductEpilogue& e, float* out, const float* residual, int64_t count) {
    roundRow(e, out, count);
    if (e.activation == EpilogueActivation::silu) {
        siluRow(out, out, count);
        roundRow(e, out, count);
    }
    if (e.scale != 1.0f) {
        for (int64_t j = 0; j < count; ++j) out[j] *= e.scale;
        roundRow(e, out, count);
    }
    if (residual != nullptr) {
        for (int64_t j = 0; j < count; ++j) out[j] = residual[j] + out[j];
        roundRow(e, out, count);
    }
}

}  // namespace

void finishProductBlock(const ProductEpilogue& epilogue, int64_t row, int64_t column, int64_t rows, int64_t columns, float* c,
                        int64_t ldc) {
    // Neither rounding nor any stage: the block is left as it is.
    if (epilogue.isEmpty()) return;
    for (int64_t i = row; i < row + rows; ++i) {
        // The residual row for c's row i starts i * ldResidual + column floats past the residual
        // pointer.
        const float* residual = epilogue.residual ? epilogue.residual + i * epilogue.ldResidual + column : nullptr;
        finishRow(epilogue, c + i * ldc + column, residual, columns);
    }
}

ProductEpilogue epilogueFrom(const ProductEpilogue& epilogue, int64_t rows, int64_t columns) {
    ProductEpilogue shifted = epilogue;
    // For rows 4, columns 8 and ldResidual 64, the residual advances 4 * 64 + 8 = 264 floats.
    if (shifted.residual != nullptr) shifted.residual += rows * shifted.ldResidual + columns;
    return shifted;
}

}  // namespace sonalith::ml::kernels
