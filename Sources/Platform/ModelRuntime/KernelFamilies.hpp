#pragma once

#include "Platform/ModelRuntime/KernelTable.hpp"

// Private to the kernel library: each op family adds its rows to the one table through its
// registration function, which KernelTable.cpp calls once.
namespace sonalith::ml {

// Adds one row; a second row for the same op name is a programming error and throws
// std::logic_error at first use of the table.
void registerKernel(KernelTable& table, const char* opType, KernelFn kernel);

void registerElementwiseKernels(KernelTable& table);  // binary arithmetic, comparisons, logical, select
void registerUnaryKernels(KernelTable& table);        // unary maths, clip, threshold, cast, identity
void registerActivationKernels(KernelTable& table);
void registerReductionKernels(KernelTable& table);    // reduce_*, argmax/argmin, cumsum
void registerShapeKernels(KernelTable& table);        // reshape, squeeze, expand_dims, transpose, ...
void registerMovementKernels(KernelTable& table);     // concat, split, stack, tile, pad
void registerSliceKernels(KernelTable& table);        // slice_by_index, slice_by_size, slice_update
void registerGatherKernels(KernelTable& table);       // gather and scatter families
void registerGeneratorKernels(KernelTable& table);    // fill, range_1d, one_hot, band_part
void registerSortKernels(KernelTable& table);         // topk, argsort

void registerLinearAlgebraKernels(KernelTable& table);
void registerConvolutionKernels(KernelTable& table);
void registerNormalizationKernels(KernelTable& table);
void registerRecurrentKernels(KernelTable& table);
void registerAttentionKernels(KernelTable& table);
void registerCompressionKernels(KernelTable& table);
void registerPoolingKernels(KernelTable& table);

}  // namespace sonalith::ml
