#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/KernelTestSupport.hpp"
#include "Platform/ModelRuntime/Kernels/MatrixVector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace sonalith::ml::kernels {
namespace {

// Uniform values in [-1, 1), the same for the same seed.
std::vector<float> randomValues(size_t count, unsigned seed) {
    const Tensor values = kerneltest::randomFloats({static_cast<int64_t>(count)}, seed);
    return std::vector<float>(values.f32(), values.f32() + count);
}

struct MatrixVectorCase {
    const char* name;
    int64_t rows, cols;
    int64_t extraPitch;    // matrix rows are cols + extraPitch elements apart
    bool isTransposed;
    bool isHalf;
    int64_t vectorStride;
    int64_t outStride;
    float alpha, beta;
};

// The matrix of a case, as stored fp16 and as the fp32 values those stand for, so that both
// element types are checked against the plain loop on the same values.
struct Operands {
    std::vector<uint16_t> half;
    std::vector<float> wide;
    std::vector<float> vector;

    explicit Operands(const MatrixVectorCase& c) {
        const std::vector<float> values = randomValues(static_cast<size_t>(c.rows * (c.cols + c.extraPitch)), 1);
        for (float value : values) {
            half.push_back(floatToFloat16(value));
            wide.push_back(float16ToFloat(half.back()));
        }
        const int64_t length = c.isTransposed ? c.rows : c.cols;
        vector = randomValues(static_cast<size_t>(length * c.vectorStride), 2);
    }

    MatrixVector product(const MatrixVectorCase& c) const {
        return MatrixVector{.matrix = c.isHalf ? nullptr : wide.data(), .half = c.isHalf ? half.data() : nullptr,
                            .rows = c.rows, .cols = c.cols, .leadingDim = c.cols + c.extraPitch,
                            .isTransposed = c.isTransposed, .vector = vector.data(), .vectorStride = c.vectorStride};
    }
};

class MatrixVectorTest : public ::testing::TestWithParam<MatrixVectorCase> {};

// Every instruction set this processor runs, over the whole output and over an inner block that
// starts and ends off the kernels' groups of four rows and 16 columns: outputs outside the block
// and between strided outputs stay untouched, and a zero beta ignores NaN left in the output.
TEST_P(MatrixVectorTest, everyPathMatchesPlainLoop) {
    const MatrixVectorCase& c = GetParam();
    const Operands operands(c);
    const MatrixVector product = operands.product(c);
    const int64_t outputs = product.outputs();
    const float stale = c.beta == 0.0f ? std::numeric_limits<float>::quiet_NaN() : 0.5f;
    std::vector<float> plain(static_cast<size_t>(outputs * c.outStride), stale);
    matrixVectorReference(product, c.alpha, c.beta, plain.data(), c.outStride);

    const int64_t length = c.isTransposed ? c.rows : c.cols;
    const float tolerance = 1e-6f * static_cast<float>(length + 1);
    for (VectorPath path : availableVectorPaths()) {
        for (const auto& [from, to] : {std::pair<int64_t, int64_t>{0, outputs}, {outputs / 3, outputs - outputs / 5}}) {
            std::vector<float> fast(plain.size(), stale);
            matrixVectorBlock(product, from, to, c.alpha, c.beta, fast.data(), c.outStride, path);
            for (int64_t o = 0; o < outputs * c.outStride; ++o) {
                const size_t at = static_cast<size_t>(o);
                const bool isWritten = o % c.outStride == 0 && o / c.outStride >= from && o / c.outStride < to;
                if (isWritten) {
                    ASSERT_NEAR(fast[at], plain[at], tolerance) << vectorPathName(path) << ", output " << o / c.outStride;
                } else if (c.beta != 0.0f) {
                    ASSERT_EQ(fast[at], stale) << vectorPathName(path) << ", element " << o << " outside the block";
                } else {
                    ASSERT_TRUE(std::isnan(fast[at])) << vectorPathName(path) << ", element " << o << " outside the block";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MatrixVectorTest,
    ::testing::Values(MatrixVectorCase{"oneByOne", 1, 1, 0, false, true, 1, 1, 1, 0},
                      MatrixVectorCase{"oneByOneTransposed", 1, 1, 0, true, false, 1, 1, 1, 0},
                      MatrixVectorCase{"narrowerThanALane", 7, 5, 0, false, true, 1, 1, 1, 0},
                      MatrixVectorCase{"oneLaneExactly", 8, 16, 0, false, false, 1, 1, 1, 0},
                      MatrixVectorCase{"lanePlusTail", 9, 33, 0, false, true, 1, 1, 1, 0},
                      MatrixVectorCase{"oddHalfRows", 131, 257, 3, false, true, 1, 1, 1, 0},
                      MatrixVectorCase{"oddFloatRows", 131, 257, 3, false, false, 1, 1, 1, 0},
                      MatrixVectorCase{"stridedVectorAndOutput", 45, 70, 0, false, true, 3, 2, 0.5f, 1.0f},
                      MatrixVectorCase{"accumulatesWithBeta", 64, 640, 0, false, true, 1, 1, 1, 0.75f},
                      MatrixVectorCase{"decodeStepShape", 640, 1024, 0, false, true, 1, 1, 1, 0},
                      MatrixVectorCase{"transposedHalf", 70, 131, 5, true, true, 1, 1, 1, 0},
                      MatrixVectorCase{"transposedFloatStrided", 33, 47, 0, true, false, 2, 3, 2, 0.5f},
                      MatrixVectorCase{"transposedWide", 300, 1040, 0, true, true, 1, 1, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Infinity and NaN in the weights reach the outputs that read them, on every path.
TEST(MatrixVectorSpecialValuesTest, infinityAndNanPropagate) {
    const int64_t rows = 8, cols = 40;
    std::vector<uint16_t> half(static_cast<size_t>(rows * cols), floatToFloat16(0.25f));
    half[1 * cols + 3] = 0x7C00;   // +inf in row 1, within the lanes
    half[2 * cols + 39] = 0x7E00;  // NaN in row 2, in the tail
    const std::vector<float> vector(static_cast<size_t>(cols), 1.0f);
    const MatrixVector product{.half = half.data(), .rows = rows, .cols = cols, .leadingDim = cols, .vector = vector.data()};
    for (VectorPath path : availableVectorPaths()) {
        std::vector<float> out(static_cast<size_t>(rows));
        matrixVectorBlock(product, 0, rows, 1.0f, 0.0f, out.data(), 1, path);
        EXPECT_FLOAT_EQ(out[0], 10.0f) << vectorPathName(path);
        EXPECT_TRUE(std::isinf(out[1]) && out[1] > 0) << vectorPathName(path);
        EXPECT_TRUE(std::isnan(out[2])) << vectorPathName(path);
    }
}

}  // namespace
}  // namespace sonalith::ml::kernels
