#include "Platform/ModelRuntime/Kernels/MatrixKernels.hpp"

#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/Kernels/HalfPanelKernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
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

// A single-row product over fp16 weights is split into parts of whole output columns across the
// pool; every column is summed the same way in any part, so the split result is the one-thread
// result bit for bit: at the split threshold (256 K halves a part) and around it, odd widths
// (parts ending inside a tile of columns), and both weight layouts.
struct RowSplitCase {
    const char* name;
    int64_t n, k;
    bool transposeB;
};

class HalfRowSplitTest : public ::testing::TestWithParam<RowSplitCase> {};

TEST_P(HalfRowSplitTest, splitAcrossThePoolEqualsOneThread) {
    const RowSplitCase& c = GetParam();
    const std::vector<float> a = randomValues(static_cast<size_t>(c.k), 21);
    std::vector<uint16_t> half(static_cast<size_t>(c.n * c.k));
    floatToFloat16(randomValues(half.size(), 22).data(), half.data(), half.size());
    const MatrixOperand weights{nullptr, c.transposeB ? c.k : c.n, c.transposeB, half.data()};
    std::vector<float> split(static_cast<size_t>(c.n), std::numeric_limits<float>::quiet_NaN());
    std::vector<float> oneThread(split.size(), std::numeric_limits<float>::quiet_NaN());

    gemm(1, c.n, c.k, 1.0f, {a.data(), c.k, false}, weights, 0.0f, split.data(), c.n);
    // A product run as one of a batch's parts stays on its thread.
    gemmEach(2, 0, [&](int64_t i) {
        if (i == 0) gemm(1, c.n, c.k, 1.0f, {a.data(), c.k, false}, weights, 0.0f, oneThread.data(), c.n);
    });

    for (size_t i = 0; i < split.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(split[i]), std::bit_cast<uint32_t>(oneThread[i])) << "column " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, HalfRowSplitTest,
    ::testing::Values(RowSplitCase{"belowOnePart", 127, 1024, true},
                      RowSplitCase{"exactlyOnePart", 128, 1024, true},
                      RowSplitCase{"justPastOnePart", 129, 1024, true},
                      RowSplitCase{"twoPartsExactly", 256, 1024, true},
                      RowSplitCase{"transformerWidth", 1024, 1024, true},
                      RowSplitCase{"feedForwardOut", 1024, 4096, true},
                      RowSplitCase{"oddWidthAndDepth", 1023, 1031, true},
                      RowSplitCase{"oddWidthNarrowerThanATile", 4099, 257, true},
                      RowSplitCase{"lstmGates", 2560, 640, true},
                      RowSplitCase{"plainLayoutOdd", 1027, 1033, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A product over many rows takes panels of 32 columns and is split into several parts per pool
// thread, taken by whichever thread comes free; every column is summed the same way in any part,
// so the split result (rounded to fp16 in each part) is the one-thread result bit for bit: widths
// of fewer panels than threads, of a part per panel, odd widths with a partial panel, rows at
// and around the panels' threshold, and weights packed in the panels' order.
struct PanelSplitCase {
    const char* name;
    int64_t m, n, k;
    bool isPacked;
};

class HalfPanelSplitTest : public ::testing::TestWithParam<PanelSplitCase> {};

TEST_P(HalfPanelSplitTest, splitAcrossThePoolEqualsOneThread) {
    if (!hasHalfWeightKernel()) GTEST_SKIP() << "this processor has no AVX-512";
    const PanelSplitCase& c = GetParam();
    const std::vector<float> a = randomValues(static_cast<size_t>(c.m * c.k), 31);
    std::vector<uint16_t> half(static_cast<size_t>(c.n * c.k));
    floatToFloat16(randomValues(half.size(), 32).data(), half.data(), half.size());
    std::vector<uint16_t> packed(half.size());
    if (c.isPacked) packHalfWeightPanels(half.data(), c.n, c.k, packed.data());
    const MatrixOperand weights{nullptr, c.k, true, c.isPacked ? packed.data() : half.data(), c.isPacked};
    std::vector<float> split(static_cast<size_t>(c.m * c.n), std::numeric_limits<float>::quiet_NaN());
    std::vector<float> oneThread(split.size(), std::numeric_limits<float>::quiet_NaN());

    gemm(c.m, c.n, c.k, 1.0f, {a.data(), c.k, false}, weights, 0.0f, split.data(), c.n, Rounding::toFloat16);
    gemmEach(2, 0, [&](int64_t i) {
        if (i == 0) gemm(c.m, c.n, c.k, 1.0f, {a.data(), c.k, false}, weights, 0.0f, oneThread.data(), c.n, Rounding::toFloat16);
    });

    for (size_t i = 0; i < split.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(split[i]), std::bit_cast<uint32_t>(oneThread[i])) << "element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, HalfPanelSplitTest,
    ::testing::Values(PanelSplitCase{"fewerPanelsThanThreads", 188, 96, 512, false},
                      PanelSplitCase{"conformerWidth", 188, 512, 512, false},
                      PanelSplitCase{"conformerFeedForwardIn", 188, 2048, 512, true},
                      PanelSplitCase{"conformerFeedForwardOut", 188, 512, 2048, true},
                      PanelSplitCase{"oddWidthWithPartialPanel", 190, 1037, 515, false},
                      PanelSplitCase{"rowsAtPanelThreshold", minHalfPanelRows, 640, 520, false},
                      PanelSplitCase{"rowsBelowPanelThreshold", minHalfPanelRows - 1, 640, 520, false},
                      PanelSplitCase{"fewRowsPacked", 3, 1024, 640, true}),
    [](const auto& info) { return std::string(info.param.name); });

// fp16 weights in their stored layout ([n x k]) are read in place by tiles of 6 rows by 4
// columns (taller and narrower at the right edge), sixteen k at a time: shapes at and around
// every edge (k below one step, k tails, row remainders, edges of 1 to 3 columns), pitches wider than the matrices, alpha and beta, and weights of every
// fp16 class (subnormals, the largest half, infinities, NaN) must give the plain loop's result on
// the widened values, with non-finite results in the same places.
struct HalfInPlaceCase {
    const char* name;
    int64_t m, n, k;
    float alpha, beta;
    int64_t extraPitch;  // added to the row pitch of a, w and c
    bool hasSpecialWeights;
};

// c = alpha * a · wᵀ + beta * c over the stored halves w, with the operands' pitches.
using HalfProduct = std::function<void(const HalfInPlaceCase&, const float* a, int64_t lda, const uint16_t* w, int64_t ldw,
                                       float* c, int64_t ldc)>;

void expectHalfProductMatchesPlainLoop(const HalfInPlaceCase& c, const HalfProduct& product) {
    const int64_t lda = c.k + c.extraPitch, ldw = c.k + c.extraPitch, ldc = c.n + c.extraPitch;
    const std::vector<float> a = randomValues(static_cast<size_t>(c.m * lda), 51);
    std::vector<float> widened = randomValues(static_cast<size_t>(c.n * ldw), 52);
    std::vector<uint16_t> half(widened.size());
    floatToFloat16(widened.data(), half.data(), half.size());
    if (c.hasSpecialWeights) {
        const uint16_t specials[] = {0x0001, 0x83FF, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7E00, 0x0000, 0x8000};
        for (size_t i = 0; i < std::size(specials); ++i) half[(i * 7919) % half.size()] = specials[i];
    }
    float16ToFloat(half.data(), widened.data(), half.size());
    std::vector<float> fast = randomValues(static_cast<size_t>(c.m * ldc), 53);
    if (c.beta == 0.0f) {
        for (int64_t i = 0; i < c.m; ++i) std::fill_n(fast.begin() + i * ldc, c.n, std::numeric_limits<float>::quiet_NaN());
    }
    std::vector<float> plain = fast;

    product(c, a.data(), lda, half.data(), ldw, fast.data(), ldc);
    gemmReference(c.m, c.n, c.k, c.alpha, {a.data(), lda, false}, {widened.data(), ldw, true}, c.beta, plain.data(), ldc);

    const float tolerance = 1e-6f * static_cast<float>(c.k + 1) * (c.hasSpecialWeights ? 65504.0f : 1.0f);
    for (int64_t i = 0; i < c.m; ++i) {
        for (int64_t j = 0; j < ldc; ++j) {
            const size_t at = static_cast<size_t>(i * ldc + j);
            if (!std::isfinite(plain[at])) {
                ASSERT_EQ(std::isnan(fast[at]), std::isnan(plain[at])) << "row " << i << " column " << j;
                if (!std::isnan(plain[at])) {
                    ASSERT_EQ(fast[at], plain[at]) << "row " << i << " column " << j;
                }
                continue;
            }
            ASSERT_NEAR(fast[at], plain[at], tolerance) << "row " << i << " column " << j;
        }
    }
}

class HalfInPlaceGemmTest : public ::testing::TestWithParam<HalfInPlaceCase> {};

TEST_P(HalfInPlaceGemmTest, matchesPlainLoopOnWidenedValues) {
    expectHalfProductMatchesPlainLoop(GetParam(), [](const HalfInPlaceCase& c, const float* a, int64_t lda, const uint16_t* w,
                                                     int64_t ldw, float* out, int64_t ldc) {
        gemm(c.m, c.n, c.k, c.alpha, {a, lda, false}, {nullptr, ldw, true, w}, c.beta, out, ldc);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HalfInPlaceGemmTest,
    ::testing::Values(HalfInPlaceCase{"oneTileExactly", 16, 6, 256, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"innerBelowOneStep", 33, 70, 9, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"innerTail", 23, 101, 47, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"rowRemainderThree", 19, 64, 64, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"rowRemainderTwo", 18, 64, 64, 1.0f, 1.0f, 0, false},
                      HalfInPlaceCase{"stridedOperands", 45, 77, 130, 1.0f, 0.0f, 5, false},
                      HalfInPlaceCase{"alphaAndBeta", 40, 90, 200, 0.5f, -2.0f, 3, false},
                      HalfInPlaceCase{"columnsAcrossBlocksAndParts", 64, 700, 1100, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"manyRowsTakePanels", 188, 530, 1030, 0.5f, 1.0f, 3, false},
                      HalfInPlaceCase{"rowsBelowPanels", 63, 530, 1030, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"specialWeights", 20, 40, 100, 1.0f, 0.0f, 0, true},
                      HalfInPlaceCase{"edgeOfTwoColumns", 30, 62, 40, 1.0f, 0.0f, 1, false},
                      HalfInPlaceCase{"edgeOfThreeColumns", 27, 63, 33, 1.0f, 1.0f, 0, false},
                      HalfInPlaceCase{"singleRow", 1, 8198, 64, 1.0f, 1.0f, 0, false},
                      HalfInPlaceCase{"singleRowAcrossThePool", 1, 8198, 640, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"singleColumn", 50, 1, 200, 1.0f, 0.0f, 2, false},
                      HalfInPlaceCase{"tiny", 2, 3, 5, 1.0f, 0.0f, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Over many rows the same products run as outer products over panels of the widened weight
// (8 rows, 32 columns, 16 k per register, chunks of up to 512 k, groups of 128 columns): the
// same checks at, one below and one above each of those edges, and at odd large sizes.
class HalfPanelTest : public ::testing::TestWithParam<HalfInPlaceCase> {};

TEST_P(HalfPanelTest, matchesPlainLoopOnWidenedValues) {
    if (!hasHalfWeightKernel()) GTEST_SKIP() << "this processor has no AVX-512";
    expectHalfProductMatchesPlainLoop(GetParam(), [](const HalfInPlaceCase& c, const float* a, int64_t lda, const uint16_t* w,
                                                     int64_t ldw, float* out, int64_t ldc) {
        multiplyHalfWeightPanels(HalfWeightBlock{.m = c.m, .width = c.n, .k = c.k, .alpha = c.alpha, .a = a, .lda = lda, .w = w,
                                                 .ldw = ldw, .beta = c.beta, .c = out, .ldc = ldc});
    });
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HalfPanelTest,
    ::testing::Values(HalfInPlaceCase{"oneOfEach", 1, 1, 1, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"rowsBelowOneTile", 7, 32, 16, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"rowsOfOneTile", 8, 32, 16, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"rowsAboveOneTile", 9, 32, 16, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"columnsBelowOneRegister", 9, 15, 40, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"columnsAboveOneRegister", 9, 17, 40, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"columnsBelowOnePanel", 8, 31, 40, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"columnsAboveOnePanel", 8, 33, 40, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"columnsBelowOneGroup", 10, 127, 33, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"columnsOfOneGroup", 10, 128, 33, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"columnsAboveOneGroup", 10, 129, 33, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"depthBelowOneRegister", 9, 40, 15, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"depthAboveOneRegister", 9, 40, 17, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"depthBelowOneChunk", 12, 70, 511, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"depthOfOneChunk", 12, 70, 512, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"depthAboveOneChunk", 12, 70, 513, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"conformerFeedForwardOut", 188, 512, 2048, 1.0f, 0.0f, 0, false},
                      HalfInPlaceCase{"oddLarge", 187, 515, 1031, 0.5f, 0.0f, 3, false},
                      HalfInPlaceCase{"alphaAndBetaAcrossChunks", 45, 77, 1100, 0.5f, -2.0f, 5, false},
                      HalfInPlaceCase{"betaOneAcrossGroups", 17, 300, 64, 1.0f, 1.0f, 0, false},
                      HalfInPlaceCase{"specialWeights", 20, 40, 100, 1.0f, 0.0f, 0, true},
                      HalfInPlaceCase{"specialWeightsAcrossChunks", 19, 130, 700, 1.0f, 0.0f, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A transposed left operand cannot be read by the in-place fp16 kernel: the weight is widened a
// panel at a time, summed down an inner dimension deeper than one panel, as on processors
// without the kernel.
TEST(HalfGemmPanelsTest, transposedLeftOperandTakesWidenedPanels) {
    const int64_t m = 30, n = 200, k = 1100;
    const std::vector<float> a = randomValues(static_cast<size_t>(k * m), 61);
    std::vector<float> widened = randomValues(static_cast<size_t>(n * k), 62);
    std::vector<uint16_t> half(widened.size());
    floatToFloat16(widened.data(), half.data(), half.size());
    float16ToFloat(half.data(), widened.data(), half.size());
    std::vector<float> fast(static_cast<size_t>(m * n), std::numeric_limits<float>::quiet_NaN());
    std::vector<float> plain(fast.size());
    gemm(m, n, k, 1.0f, {a.data(), m, true}, {nullptr, k, true, half.data()}, 0.0f, fast.data(), n);
    gemmReference(m, n, k, 1.0f, {a.data(), m, true}, {widened.data(), k, true}, 0.0f, plain.data(), n);
    for (size_t i = 0; i < fast.size(); ++i) ASSERT_NEAR(fast[i], plain[i], 1e-6f * (k + 1)) << "element " << i;
}

// A product asked to round its output to fp16 gives, bit for bit, the same product rounded
// afterwards, on every route (plain loop, matrix-vector, parts by rows and by columns, fp16
// panels summed down a deep inner dimension), and leaves c's pitch beyond n untouched.
struct RoundedGemmCase {
    const char* name;
    int64_t m, n, k;
    bool transposeB, halfB;
    float beta;
};

class RoundedGemmTest : public ::testing::TestWithParam<RoundedGemmCase> {};

TEST_P(RoundedGemmTest, roundsEachBlockLikeARoundingAfterwards) {
    const RoundedGemmCase& c = GetParam();
    const int64_t ldc = c.n + 3;
    const std::vector<float> a = randomValues(static_cast<size_t>(c.m * c.k), 41);
    std::vector<float> b = randomValues(static_cast<size_t>(c.k * c.n), 42);
    std::vector<uint16_t> half(b.size());
    floatToFloat16(b.data(), half.data(), b.size());
    float16ToFloat(half.data(), b.data(), b.size());
    const int64_t ldb = c.transposeB ? c.k : c.n;
    const MatrixOperand right = c.halfB ? MatrixOperand{nullptr, ldb, c.transposeB, half.data()}
                                        : MatrixOperand{b.data(), ldb, c.transposeB};
    std::vector<float> rounded = randomValues(static_cast<size_t>(c.m * ldc), 43);
    std::vector<float> afterwards = rounded;

    gemm(c.m, c.n, c.k, 1.0f, {a.data(), c.k, false}, right, c.beta, rounded.data(), ldc, Rounding::toFloat16);
    gemm(c.m, c.n, c.k, 1.0f, {a.data(), c.k, false}, right, c.beta, afterwards.data(), ldc);
    for (int64_t i = 0; i < c.m; ++i) roundThroughFloat16(afterwards.data() + i * ldc, static_cast<size_t>(c.n));

    const std::vector<float> untouched = randomValues(static_cast<size_t>(c.m * ldc), 43);
    for (int64_t i = 0; i < c.m; ++i) {
        for (int64_t j = 0; j < ldc; ++j) {
            const size_t at = static_cast<size_t>(i * ldc + j);
            const float expected = j < c.n ? afterwards[at] : untouched[at];
            ASSERT_EQ(std::bit_cast<uint32_t>(rounded[at]), std::bit_cast<uint32_t>(expected)) << "row " << i << " column " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RoundedGemmTest,
    ::testing::Values(RoundedGemmCase{"tinyPlainLoop", 3, 5, 7, false, false, 0.0f},
                      RoundedGemmCase{"rowVector", 1, 300, 200, true, false, 0.0f},
                      RoundedGemmCase{"columnVector", 300, 1, 200, false, false, 1.0f},
                      RoundedGemmCase{"partsByColumns", 48, 1000, 300, false, false, 0.0f},
                      RoundedGemmCase{"partsByRows", 1000, 48, 300, true, false, 1.0f},
                      RoundedGemmCase{"halfRowVector", 1, 300, 200, true, true, 0.0f},
                      RoundedGemmCase{"halfWeightOddSizes", 37, 531, 301, true, true, 0.0f},
                      RoundedGemmCase{"halfDeeperThanOnePanel", 20, 150, 2500, true, true, 1.0f},
                      RoundedGemmCase{"halfPanelsOverChunks", 190, 531, 1100, true, true, 1.0f},
                      RoundedGemmCase{"halfPlainLayout", 33, 260, 129, false, true, 0.0f}),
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
