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

std::vector<float> ramp(int count, float scale) {
    std::vector<float> values(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        values[static_cast<size_t>(i)] = scale * static_cast<float>((i * 7) % 13 - 6);
    }
    return values;
}

TEST_P(MatrixMultiplyShapeTest, matchesPlainLoops) {
    const auto [name, m, n, k] = GetParam();
    const auto a = ramp(m * k, 0.5F);
    const auto b = ramp(n * k, 0.25F);
    std::vector<float> c(static_cast<size_t>(m * n), 99.0F);
    multiplyByTransposed(a, b, c, m, n, k);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            float expected = 0.0F;
            for (int p = 0; p < k; ++p) {
                expected += a[static_cast<size_t>(i * k + p)] * b[static_cast<size_t>(j * k + p)];
            }
            EXPECT_NEAR(c[static_cast<size_t>(i * n + j)], expected, 1e-3F) << name << " " << i << "," << j;
        }
    }
    if (n == 1) {
        std::vector<float> y(static_cast<size_t>(m), 99.0F);
        multiplyMatrixVector(a, b, y, m, k);
        for (int i = 0; i < m; ++i) {
            EXPECT_NEAR(y[static_cast<size_t>(i)], c[static_cast<size_t>(i)], 1e-3F);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, MatrixMultiplyShapeTest,
                         ::testing::Values(ShapeCase{"scalar", 1, 1, 1}, ShapeCase{"vector", 5, 1, 9},
                                           ShapeCase{"melBlock", 17, 8, 257}, ShapeCase{"emptyInner", 3, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::dsp
