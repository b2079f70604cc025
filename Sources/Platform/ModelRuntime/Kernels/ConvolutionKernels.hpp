#pragma once

#include "Platform/ModelRuntime/Kernels/KernelOperands.hpp"

#include <cstdint>

// The loops behind `conv` and `conv_transpose`, exposed so tests can hold the fast paths to the
// plain ones. Private to the kernel library.
namespace sonalith::ml::kernels {

// A 1-D or 2-D convolution on row-major [N, C, H, W] data; 1-D is height 1. For `conv` the
// window axes map output o to input o * stride - padBegin + k * dilation. For `conv_transpose`
// input i scatters to output i * stride + k * dilation - padBegin (padBegin is the crop).
struct ConvGeometry {
    int64_t batch = 1;
    int64_t inChannels = 1;
    int64_t outChannels = 1;
    int64_t groups = 1;
    WindowAxis height;
    WindowAxis width;

    int64_t inChannelsPerGroup() const { return inChannels / groups; }
    int64_t outChannelsPerGroup() const { return outChannels / groups; }
    int64_t kernelArea() const { return height.kernel * width.kernel; }
    int64_t inputArea() const { return height.input * width.input; }
    int64_t outputArea() const { return height.output * width.output; }
};

// conv: weight [Cout, Cin/groups, kH, kW]; bias [Cout] or null; out [N, Cout, oH, oW].
void convolvePlain(const ConvGeometry& geometry, const float* x, const float* weight, const float* bias,
                   float* out);
// Depthwise taps for one input channel per group, im2col + sgemm otherwise.
void convolveFast(const ConvGeometry& geometry, const float* x, const float* weight, const float* bias,
                  float* out);

// conv_transpose: weight [Cin, Cout/groups, kH, kW]; bias [Cout] or null; out [N, Cout, oH, oW].
void convolveTransposedPlain(const ConvGeometry& geometry, const float* x, const float* weight,
                             const float* bias, float* out);
// sgemm into columns, then col2im.
void convolveTransposedFast(const ConvGeometry& geometry, const float* x, const float* weight,
                            const float* bias, float* out);

}  // namespace sonalith::ml::kernels
