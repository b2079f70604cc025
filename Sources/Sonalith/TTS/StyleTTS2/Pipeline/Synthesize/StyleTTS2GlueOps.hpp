#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace sonalith {

namespace ml {
class MultiArray;
}

// The array operations StyleTTS2 runs on the CPU between its model stages. Matrices are flat
// row-major Float32 arrays. An element count that does not fit the dimensions named is refused
// with StyleTTS2Error::invalidTensorShape naming the operation, never read past.
namespace StyleTTS2GlueOps {

// Frames per token: the sum over the last axis of sigmoid(logit), rounded half away from zero,
// at least 1. `logits` is [B, N, K] (batch 0 is read, honouring strides and element type);
// another rank fails with stage "duration_logits", expected "[1, T, C]".
std::vector<int32_t> roundDurations(const ml::MultiArray& logits);

struct Alignment {
    std::vector<float> matrix;  // durations.size() × totalFrames, row i is 1 over token i's frames
    int64_t totalFrames = 0;
};
Alignment buildAlignmentMatrix(const std::vector<int32_t>& durations);

// features (channels × realN) · alignment (realN × totalFrames), one BLAS product.
std::vector<float> matmulAligned(const std::vector<float>& features, int64_t channels, int64_t realN,
                                 const std::vector<float>& alignment, int64_t totalFrames);

// x (rows × cols) -> cols × rows.
std::vector<float> transposeLast2D(const std::vector<float>& x, int64_t rows, int64_t cols);

// Every channel's row one frame later; its first frame stays, its last falls away.
std::vector<float> hifiganShift(const std::vector<float>& x, int64_t channels, int64_t frames);

struct BlendedStyle {
    std::vector<float> ref128;  // acoustic half: sPred·alpha + (1 − alpha)·ref
    std::vector<float> s128;    // prosodic half: sPred·beta + (1 − beta)·ref
};
BlendedStyle blendStyle(const std::vector<float>& sPred256, const std::vector<float>& refS256, float alpha, float beta);

}  // namespace StyleTTS2GlueOps

}  // namespace sonalith
