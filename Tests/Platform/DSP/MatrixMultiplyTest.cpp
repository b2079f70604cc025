/*
 * Checks multiplyByTransposed (C = A·Bᵀ, with A m×k and B n×k, both row-major) against plain dot
 * products, and multiply (C = A·B, with B k×n) against the transposed form, over shapes that
 * include an empty inner dimension. It also checks that MatrixView row strides let both work on
 * sub-blocks inside larger arrays, leaving the rest of the result untouched.
 */
#include "Platform/DSP/MatrixMultiply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonalith::dsp {
namespace {

struct ShapeCase {
    const char* name;
    int m, n, k;
};

class MatrixMultiplyShapeTest : public ::testing::TestWithParam<ShapeCase> {};

// Values are (i·7)%13-6, integers from -6 to 6, times scale; i=2 gives 14%13-6 = -5. Small
// integers times 0.5 or 0.25 are exact floats, so products sum with little rounding.
std::vector<float> ramp(int count, float scale) {
    std::vector<float> values(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        values[static_cast<size_t>(i)] = scale * static_cast<float>((i * 7) % 13 - 6);
    }
    return values;
}

float plainDot(const float* a, const float* b, int k) {
    float sum = 0.0F;
    for (int p = 0; p < k; ++p) {
        sum += a[p] * b[p];
    }
    return sum;
}

TEST_P(MatrixMultiplyShapeTest, matchesPlainLoops) {
    const auto [name, m, n, k] = GetParam();
    const auto a = ramp(m * k, 0.5F);
    const auto b = ramp(n * k, 0.25F);
    // Prefilling with 99 exposes any entry left unwritten; in emptyInner (k=0), every entry must
    // become 0, which is what plainDot returns.
    std::vector<float> c(static_cast<size_t>(m * n), 99.0F);
    multiplyByTransposed(a, b, c, m, n, k);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            // Row i of C is row i of A dotted with row j of B, since B is stored transposed.
            EXPECT_NEAR(c[static_cast<size_t>(i * n + j)], plainDot(a.data() + i * k, b.data() + j * k, k), 1e-3F)
                << name << " " << i << "," << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, MatrixMultiplyShapeTest,
                         ::testing::Values(ShapeCase{"scalar", 1, 1, 1}, ShapeCase{"vector", 5, 1, 9},
                                           ShapeCase{"melBlock", 17, 8, 257}, ShapeCase{"emptyInner", 3, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(MatrixMultiplyShapeTest, plainProductMatchesTheTransposedOne) {
    const auto [name, m, n, k] = GetParam();
    const auto a = ramp(m * k, 0.5F);
    const auto b = ramp(n * k, 0.25F);  // n×k for the transposed product
    // Builds the k×n B that multiply takes: bPlain[p][j] = b[j][p].
    std::vector<float> bPlain(static_cast<size_t>(k * n));
    for (int p = 0; p < k; ++p) {
        for (int j = 0; j < n; ++j) bPlain[static_cast<size_t>(p * n + j)] = b[static_cast<size_t>(j * k + p)];
    }
    std::vector<float> expected(static_cast<size_t>(m * n)), c(static_cast<size_t>(m * n), 99.0F);
    multiplyByTransposed(a, b, expected, m, n, k);
    multiply(a, bPlain, c, m, n, k);
    for (size_t i = 0; i < c.size(); ++i) EXPECT_NEAR(c[i], expected[i], 1e-3F) << name << " " << i;
}

// A 2×3 block of a 4×6 left matrix times the transposed 2×3 block of a 3×5 right matrix, written
// into a 2×2 block of a 3×4 result: only that block changes.
TEST(MatrixMultiplyTest, subMatricesUseTheirRowStrides) {
    const auto a = ramp(24, 1.0F);
    const auto b = ramp(15, 0.5F);
    std::vector<float> c(12, 99.0F);
    // Row 1, column 2 of a 4×6 matrix with stride 6; the block spans 2 rows and 3 columns.
    const float* aBlock = a.data() + 1 * 6 + 2;  // rows 1-2, columns 2-4
    const float* bBlock = b.data() + 1 * 5 + 1;  // rows 1-2, columns 1-3
    // The result block starts at row 1, column 1 of the 3×4 result (offset 4+1, stride 4); m=2,
    // n=2, k=3.
    multiplyByTransposed(MatrixView{aBlock, 6}, MatrixView{bBlock, 5}, MutableMatrixView{c.data() + 4 + 1, 4}, 2, 2, 3);
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 4; ++column) {
            const float value = c[static_cast<size_t>(row * 4 + column)];
            // The written block is rows 1-2 and columns 1-2; every other entry must still hold 99.
            const bool isInBlock = row >= 1 && column >= 1 && column <= 2;
            if (!isInBlock) {
                EXPECT_EQ(value, 99.0F) << row << "," << column;
                continue;
            }
            EXPECT_NEAR(value, plainDot(aBlock + (row - 1) * 6, bBlock + (column - 1) * 5, 3), 1e-4F) << row << "," << column;
        }
    }
}

}  // namespace
}  // namespace sonalith::dsp
