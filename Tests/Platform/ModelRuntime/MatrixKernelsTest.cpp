#include "Platform/ModelRuntime/Kernels/MatrixKernels.hpp"

#include "Platform/ModelRuntime/Float16.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace sonalith::ml::kernels {
namespace {

std::vector<float> randomValues(size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& value : values) value = uniform(engine);
    return values;
}

struct GemmCase {
    const char* name;
    int64_t m, n, k;
    bool transposeA, transposeB;
    float alpha, beta;
    int64_t extraPitch;  // c rows are n + extraPitch apart, to prove ldc is honoured
};

class GemmTest : public ::testing::TestWithParam<GemmCase> {};

// OpenBLAS against the plain triple loop. Inputs lie in [-1, 1], so every sum of k products is
// off by at most about k float roundings: the tolerance is 1e-6 per term.
TEST_P(GemmTest, fastPathMatchesPlainLoop) {
    const GemmCase& c = GetParam();
    const int64_t ldc = c.n + c.extraPitch;
    const std::vector<float> a = randomValues(static_cast<size_t>(c.m * c.k), 1);
    const std::vector<float> b = randomValues(static_cast<size_t>(c.k * c.n), 2);
    std::vector<float> fast = randomValues(static_cast<size_t>(c.m * ldc), 3);
    std::vector<float> plain = fast;
    const MatrixOperand left{a.data(), c.transposeA ? c.m : c.k, c.transposeA};
    const MatrixOperand right{b.data(), c.transposeB ? c.k : c.n, c.transposeB};

    gemm(c.m, c.n, c.k, c.alpha, left, right, c.beta, fast.data(), ldc);
    gemmReference(c.m, c.n, c.k, c.alpha, left, right, c.beta, plain.data(), ldc);

    const float tolerance = 1e-6f * static_cast<float>(c.k + 1);
    for (int64_t i = 0; i < c.m; ++i) {
        for (int64_t j = 0; j < ldc; ++j) {
            const size_t at = static_cast<size_t>(i * ldc + j);
            ASSERT_NEAR(fast[at], plain[at], tolerance) << "row " << i << " column " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, GemmTest,
    ::testing::Values(GemmCase{"oneByOne", 1, 1, 1, false, false, 1, 0, 0},
                      GemmCase{"tinyBelowBlasThreshold", 7, 9, 5, false, false, 1, 0, 0},
                      GemmCase{"blockMinusOne", 63, 65, 63, false, false, 1, 0, 0},
                      GemmCase{"block", 64, 64, 64, false, true, 1, 0, 0},
                      GemmCase{"blockPlusOne", 65, 63, 65, true, false, 1, 0, 3},
                      GemmCase{"bothTransposed", 33, 70, 129, true, true, 1, 0, 0},
                      GemmCase{"accumulatesWithBeta", 40, 50, 60, false, true, 0.5f, 1.0f, 2},
                      GemmCase{"rowVectorTimesTransposed", 1, 2560, 640, false, true, 1, 1.0f, 0},
                      GemmCase{"rowVectorTimesPlain", 1, 300, 200, false, false, 1, 0, 0},
                      GemmCase{"transposedRowVector", 1, 300, 200, true, false, 1, 0, 0},
                      GemmCase{"columnVector", 300, 1, 200, false, false, 2, 0, 5},
                      GemmCase{"columnVectorTransposed", 300, 1, 200, true, true, 1, 1.0f, 0},
                      GemmCase{"largeRowVectorPlain", 1, 1500, 300, false, false, 1, 0, 0},
                      GemmCase{"largeColumnVector", 2000, 1, 300, false, false, 1, 0, 2},
                      GemmCase{"largeColumnVectorTransposed", 2000, 1, 300, true, true, 0.5f, 1.0f, 3},
                      GemmCase{"oddLarge", 257, 131, 383, false, false, 1, 0, 0},
                      GemmCase{"emptyInnerKeepsScaledC", 20, 30, 0, false, false, 1, 0.5f, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GemmZeroBetaTest, ignoresNanLeftInOutput) {
    // Small and large matrix-vector products take different routes; so do matrix products.
    const int64_t k = 400;
    for (const auto& [m, n] : {std::pair<int64_t, int64_t>{1, 70}, {1, 700}, {80, 70}}) {
        const std::vector<float> a = randomValues(static_cast<size_t>(m * k), 4);
        const std::vector<float> b = randomValues(static_cast<size_t>(k * n), 5);
        std::vector<float> c(static_cast<size_t>(m * n), std::numeric_limits<float>::quiet_NaN());
        gemm(m, n, k, 1.0f, {a.data(), k, false}, {b.data(), n, false}, 0.0f, c.data(), n);
        for (float value : c) ASSERT_FALSE(std::isnan(value)) << "m = " << m << ", n = " << n;
    }
}

// Products with a right operand kept as fp16: the panels the product widens must give the plain
// loop's result on the same (widened) values, across panel and part boundaries and both layouts.
struct HalfGemmCase {
    const char* name;
    int64_t m, n, k;
    bool transposeB;
    float beta;
};

class HalfGemmTest : public ::testing::TestWithParam<HalfGemmCase> {};

TEST_P(HalfGemmTest, storedHalfOperandMatchesPlainLoopOnWidenedValues) {
    const HalfGemmCase& c = GetParam();
    const std::vector<float> a = randomValues(static_cast<size_t>(c.m * c.k), 11);
    const std::vector<float> values = randomValues(static_cast<size_t>(c.k * c.n), 12);
    std::vector<uint16_t> half(values.size());
    std::vector<float> widened(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        half[i] = floatToFloat16(values[i]);
        widened[i] = float16ToFloat(half[i]);
    }
    const int64_t ldb = c.transposeB ? c.k : c.n;
    std::vector<float> fast(static_cast<size_t>(c.m * c.n), c.beta == 0.0f ? std::numeric_limits<float>::quiet_NaN() : 0.25f);
    std::vector<float> plain(fast.size(), c.beta == 0.0f ? 0.0f : 0.25f);

    gemm(c.m, c.n, c.k, 1.0f, {a.data(), c.k, false}, {nullptr, ldb, c.transposeB, half.data()}, c.beta, fast.data(), c.n);
    gemmReference(c.m, c.n, c.k, 1.0f, {a.data(), c.k, false}, {widened.data(), ldb, c.transposeB}, c.beta, plain.data(), c.n);

    const float tolerance = 1e-6f * static_cast<float>(c.k + 1);
    for (size_t i = 0; i < fast.size(); ++i) ASSERT_NEAR(fast[i], plain[i], tolerance) << "element " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, HalfGemmTest,
    ::testing::Values(HalfGemmCase{"weightLayout", 40, 70, 50, true, 0.0f},
                      HalfGemmCase{"plainLayout", 40, 70, 50, false, 0.0f},
                      HalfGemmCase{"manyPanelsAndParts", 65, 531, 300, true, 0.0f},
                      HalfGemmCase{"panelWiderThanOneColumnBlock", 17, 47, 2500, false, 1.0f},
                      HalfGemmCase{"accumulatesWithBeta", 30, 200, 64, true, 1.0f},
                      HalfGemmCase{"rowVectorReadsHalvesInPlace", 1, 300, 200, true, 0.0f},
                      HalfGemmCase{"rowVectorPlainLayout", 1, 300, 200, false, 1.0f},
                      HalfGemmCase{"rowVectorSplitAcrossPool", 1, 2100, 700, true, 0.0f},
                      HalfGemmCase{"rowVectorPlainLayoutSplit", 1, 1700, 650, false, 1.0f},
                      HalfGemmCase{"columnVectorWidensWhole", 300, 1, 200, true, 0.0f},
                      HalfGemmCase{"tinyWidensWhole", 3, 4, 5, false, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// Products large enough to be split across the pool: every block of c is written once, by rows
// or by columns, for a wide and a tall shape.
TEST(GemmPartsTest, splitProductsMatchPlainLoop) {
    for (const auto& [m, n] : {std::pair<int64_t, int64_t>{48, 1000}, {1000, 48}}) {
        const int64_t k = 300;
        const std::vector<float> a = randomValues(static_cast<size_t>(m * k), 21);
        const std::vector<float> b = randomValues(static_cast<size_t>(k * n), 22);
        std::vector<float> fast(static_cast<size_t>(m * n), std::numeric_limits<float>::quiet_NaN());
        std::vector<float> plain(fast.size());
        gemm(m, n, k, 1.0f, {a.data(), k, false}, {b.data(), n, false}, 0.0f, fast.data(), n);
        gemmReference(m, n, k, 1.0f, {a.data(), k, false}, {b.data(), n, false}, 0.0f, plain.data(), n);
        for (size_t i = 0; i < fast.size(); ++i) ASSERT_NEAR(fast[i], plain[i], 3e-4f) << "m = " << m << ", element " << i;
    }
}

// Independent products side by side: small ones one per pool thread, larger ones (which gemm
// would split on their own) kept whole inside their part, the largest one after another.
TEST(GemmEachTest, everyProductMatchesPlainLoop) {
    for (const auto& [count, m] : {std::pair<int64_t, int64_t>{8, 24}, {3, 100}, {2, 1200}}) {
        const int64_t n = 200, k = 200;
        const std::vector<float> a = randomValues(static_cast<size_t>(count * m * k), 31);
        const std::vector<float> b = randomValues(static_cast<size_t>(count * k * n), 32);
        std::vector<float> fast(static_cast<size_t>(count * m * n), std::numeric_limits<float>::quiet_NaN());
        std::vector<float> plain(fast.size());
        gemmEach(count, m * n * k, [&](int64_t i) {
            gemm(m, n, k, 1.0f, {a.data() + i * m * k, k, false}, {b.data() + i * k * n, n, false}, 0.0f,
                 fast.data() + i * m * n, n);
        });
        for (int64_t i = 0; i < count; ++i) {
            gemmReference(m, n, k, 1.0f, {a.data() + i * m * k, k, false}, {b.data() + i * k * n, n, false}, 0.0f,
                          plain.data() + i * m * n, n);
        }
        for (size_t i = 0; i < fast.size(); ++i) ASSERT_NEAR(fast[i], plain[i], 3e-4f) << "count " << count << ", element " << i;
    }
}

}  // namespace
struct BlasThreadsCase {
    const char* name;
    const char* value;
    std::optional<int> threads;
};

class BlasThreadsSettingTest : public ::testing::TestWithParam<BlasThreadsCase> {};

TEST_P(BlasThreadsSettingTest, readsWholeCountsInRange) {
    EXPECT_EQ(blasThreadsFromSetting(GetParam().value), GetParam().threads);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BlasThreadsSettingTest,
    ::testing::Values(BlasThreadsCase{"unsetMeansOne", nullptr, 1}, BlasThreadsCase{"one", "1", 1},
                      BlasThreadsCase{"eight", "8", 8}, BlasThreadsCase{"largest", "256", 256},
                      BlasThreadsCase{"empty", "", std::nullopt}, BlasThreadsCase{"zero", "0", std::nullopt},
                      BlasThreadsCase{"negative", "-2", std::nullopt},
                      BlasThreadsCase{"tooMany", "257", std::nullopt},
                      BlasThreadsCase{"trailingText", "4 threads", std::nullopt},
                      BlasThreadsCase{"notANumber", "all", std::nullopt}),
    [](const ::testing::TestParamInfo<BlasThreadsCase>& info) { return std::string(info.param.name); });

}  // namespace sonalith::ml::kernels
