#pragma once

#include "Platform/ModelRuntime/Kernels/HalfMatrixKernels.hpp"
#include "Platform/ModelRuntime/Kernels/MatrixKernels.hpp"

// Products over many rows whose right operand is an fp16 weight in its stored layout ([n x k]),
// as outer products: the weight is widened and turned into panels of 32 columns a cache-sized
// piece at a time, into a scratch buffer each thread keeps (a quarter of a megabyte), so the
// weight itself stays fp16 in memory and in its one layout for every other reader. Turning the
// weight costs about as much as multiplying a dozen rows by it, so over fewer than
// `minHalfPanelRows` rows the dot-product tiles of HalfMatrixKernels.hpp, which read it in place,
// are faster. Private to the kernel library.
namespace sonalith::ml::kernels {

// The same product as `multiplyHalfWeightBlock` (c = alpha * a · wᵀ + beta * c, with beta == 0
// ignoring c's old contents), with no limit on the block's width; each tile of c is finished by
// `epilogue` (its residual pointing at the residual of c's first element) as soon as its sum is
// complete, while still in cache. Needs `hasHalfWeightKernel()`.
void multiplyHalfWeightPanels(const HalfWeightBlock& block, const ProductEpilogue& epilogue = {});

// An fp16 weight [n x k] may instead be packed once, at load, into the panels' own order: for
// each 32 output columns, their k rows of 32 halves one after another. Then a product widens
// each piece with plain sequential loads, where the stored layout has to be gathered from 32
// rows and turned. n must be a multiple of `halfPanelColumns`; `packed` holds n * k halves.
// Needs `hasHalfWeightKernel()`.
inline constexpr int64_t halfPanelColumns = 32;
void packHalfWeightPanels(const uint16_t* w, int64_t n, int64_t k, uint16_t* packed);

// Below this many rows the panels cost more than they save (measured in bench/KernelBench on
// weights that come from memory, as a model's do).
inline constexpr int64_t minHalfPanelRows = 80;

}  // namespace sonalith::ml::kernels
