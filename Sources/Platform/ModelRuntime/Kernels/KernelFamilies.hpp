#pragma once

#include "Platform/ModelRuntime/Kernels/KernelTable.hpp"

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
void registerRearrangeKernels(KernelTable& table);    // pixel shuffles, upsampling, windows, non_zero
void registerRandomKernels(KernelTable& table);       // random_normal, random_uniform, random_bernoulli

void registerLinearAlgebraKernels(KernelTable& table);  // matmul, linear, einsum
void registerConvolutionKernels(KernelTable& table);    // conv, conv_transpose
void registerNormalizationKernels(KernelTable& table);  // layer/batch/instance/l2/lrn norms, softmax
void registerRecurrentKernels(KernelTable& table);      // lstm, gru, rnn
void registerAttentionKernels(KernelTable& table);      // scaled_dot_product_attention
// constexpr_* decompression, quantize, dequantize. Sub-byte blobs (uint1..uint6, int4) must
// reach these kernels unpacked by the weight reader, one Int32 element per value (int4
// sign-extended, stored one byte per value); only iOS16's packed uint8 index and mask bytes
// are unpacked by the kernels.
void registerCompressionKernels(KernelTable& table);
void registerPoolingKernels(KernelTable& table);        // avg_pool, max_pool, l2_pool

}  // namespace sonalith::ml
