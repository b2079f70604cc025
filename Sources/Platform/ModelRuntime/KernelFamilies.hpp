#pragma once

#include "Platform/ModelRuntime/KernelTable.hpp"

// Private to the kernel library: each op family adds its rows to the one table through its
// registration function, which KernelTable.cpp calls once.
namespace sonalith::ml {

// Adds one row; a second row for the same op name is a programming error and throws
// std::logic_error at first use of the table.
void registerKernel(KernelTable& table, const char* opType, KernelFn kernel);

void registerElementwiseKernels(KernelTable& table);
void registerActivationKernels(KernelTable& table);
void registerReductionKernels(KernelTable& table);
void registerShapeKernels(KernelTable& table);
void registerSliceKernels(KernelTable& table);
void registerGatherKernels(KernelTable& table);
void registerSortKernels(KernelTable& table);

void registerLinearAlgebraKernels(KernelTable& table);
void registerConvolutionKernels(KernelTable& table);
void registerNormalizationKernels(KernelTable& table);
void registerRecurrentKernels(KernelTable& table);
void registerAttentionKernels(KernelTable& table);
void registerCompressionKernels(KernelTable& table);
void registerPoolingKernels(KernelTable& table);

}  // namespace sonalith::ml
