#pragma once

#include <cstdint>

// What a matrix product does to each block of its output once the block's sums are complete,
// while the block is still in cache: the elementwise ops that follow a linear layer (its
// activation, a scale, the residual add), which the executor folds into the product at load, and
// the rounding of an output declared fp16. Private to the kernel library.
namespace sonalith::ml::kernels {

// An op whose output is declared fp16 has the product round each block of c to fp16 precision
// while the block is still in cache, instead of a separate pass over the whole output.
enum class Rounding : uint8_t { none, toFloat16 };

enum class EpilogueActivation : uint8_t { none, silu };

// The stages run in this order, each on the previous one's result, and with Rounding::toFloat16
// each result is rounded as the op it stands for would have rounded its own output; so a product
// with an epilogue gives the same values as the product followed by those ops.
struct ProductEpilogue {
    // Not a stage: a row of n values every row of the product starts from, as if c were filled
    // with it and beta were 1 (the product then does not read c). gemm itself takes it in,
    // where the panel kernel adds it to its first sums instead of the whole of c being written
    // beforehand, which on several cores cost as much as a small product's own work.
    const float* bias = nullptr;
    Rounding rounding = Rounding::none;
    EpilogueActivation activation = EpilogueActivation::none;
    float scale = 1.0f;
    // c's own layout ([m x n], `ldResidual` floats between rows), added last.
    const float* residual = nullptr;
    int64_t ldResidual = 0;

    bool hasStages() const { return activation != EpilogueActivation::none || scale != 1.0f || residual != nullptr; }
    bool isEmpty() const { return rounding == Rounding::none && !hasStages(); }
};

// Finishes rows [row, row + rows) by columns [column, column + columns) of c (`ldc` floats
// between rows, c pointing at the element the residual's pointer stands for).
void finishProductBlock(const ProductEpilogue& epilogue, int64_t row, int64_t column, int64_t rows, int64_t columns, float* c,
                        int64_t ldc);

// The same epilogue for a block of c that starts `rows` rows and `columns` columns further on.
ProductEpilogue epilogueFrom(const ProductEpilogue& epilogue, int64_t rows, int64_t columns);

}  // namespace sonalith::ml::kernels
