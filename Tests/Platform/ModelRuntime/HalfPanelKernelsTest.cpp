#include "Platform/ModelRuntime/Kernels/HalfPanelKernels.hpp"

#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/Kernels/MatrixKernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace sonalith::ml::kernels {
namespace {

std::vector<float> panelTestValues(size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& value : values) value = uniform(engine);
    return values;
}

// The panels take 8 rows, 32 columns, 16 k per register and chunks of up to 512 k, in groups of
// 128 columns: sizes at, one below and one above each of those edges, odd large ones, pitches
// wider than the matrices, alpha and beta, and weights of every fp16 class (subnormals, the
// largest half, infinities, NaN) must give the plain loop's result on the widened weights, with
// non-finite results in the same places. The tolerance is the plain loop's own rounding at k.
struct PanelCase {
    const char* name;
    int64_t m, n, k;
    float alpha = 1.0f, beta = 0.0f;
    int64_t extraPitch = 0;  // added to the row pitch of a, w and c
    bool hasSpecialWeights = false;
};

class HalfPanelTest : public ::testing::TestWithParam<PanelCase> {};

TEST_P(HalfPanelTest, matchesPlainLoopOnWidenedWeights) {
    if (!hasHalfWeightKernel()) GTEST_SKIP() << "no AVX-512 on this processor";
    const PanelCase& c = GetParam();
    const int64_t lda = c.k + c.extraPitch, ldw = c.k + c.extraPitch, ldc = c.n + c.extraPitch;
    const std::vector<float> a = panelTestValues(static_cast<size_t>(c.m * lda), 61);
    std::vector<float> widened = panelTestValues(static_cast<size_t>(c.n * ldw), 62);
    std::vector<uint16_t> half(widened.size());
    floatToFloat16(widened.data(), half.data(), half.size());
    if (c.hasSpecialWeights) {
        const uint16_t specials[] = {0x0001, 0x83FF, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7E00, 0x0000, 0x8000};
        for (size_t i = 0; i < std::size(specials); ++i) half[(i * 7919) % half.size()] = specials[i];
    }
    float16ToFloat(half.data(), widened.data(), half.size());
    std::vector<float> fast = panelTestValues(static_cast<size_t>(c.m * ldc), 63);
    if (c.beta == 0.0f) {
        for (int64_t i = 0; i < c.m; ++i) std::fill_n(fast.begin() + i * ldc, c.n, std::numeric_limits<float>::quiet_NaN());
    }
    std::vector<float> plain = fast;

    multiplyHalfWeightPanels(HalfWeightBlock{.m = c.m, .width = c.n, .k = c.k, .alpha = c.alpha, .a = a.data(), .lda = lda,
                                             .w = half.data(), .ldw = ldw, .beta = c.beta, .c = fast.data(), .ldc = ldc});
    gemmReference(c.m, c.n, c.k, c.alpha, {a.data(), lda, false}, {widened.data(), ldw, true}, c.beta, plain.data(), ldc);

    const float tolerance = 1e-6f * static_cast<float>(c.k + 1) * (c.hasSpecialWeights ? 65504.0f : 1.0f);
    for (int64_t i = 0; i < c.m; ++i) {
        for (int64_t j = 0; j < ldc; ++j) {
            const size_t at = static_cast<size_t>(i * ldc + j);
            if (std::isfinite(plain[at])) {
                ASSERT_NEAR(fast[at], plain[at], tolerance) << "row " << i << " column " << j;
                continue;
            }
            ASSERT_EQ(std::isnan(fast[at]), std::isnan(plain[at])) << "row " << i << " column " << j;
            if (!std::isnan(plain[at])) {
                ASSERT_EQ(fast[at], plain[at]) << "row " << i << " column " << j;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HalfPanelTest,
    ::testing::Values(PanelCase{"oneOfEach", 1, 1, 1}, PanelCase{"rowsBelowOneTile", 7, 32, 16},
                      PanelCase{"rowsOfOneTile", 8, 32, 16}, PanelCase{"rowsAboveOneTile", 9, 32, 16},
                      PanelCase{"columnsBelowOnePanel", 8, 31, 40}, PanelCase{"columnsAboveOnePanel", 8, 33, 40},
                      PanelCase{"columnsBelowOneRegister", 9, 15, 40}, PanelCase{"columnsAboveOneRegister", 9, 17, 40},
                      PanelCase{"columnsBelowOneGroup", 10, 127, 33}, PanelCase{"columnsOfOneGroup", 10, 128, 33},
                      PanelCase{"columnsAboveOneGroup", 10, 129, 33}, PanelCase{"depthBelowOneRegister", 9, 40, 15},
                      PanelCase{"depthAboveOneRegister", 9, 40, 17}, PanelCase{"depthBelowOneChunk", 12, 70, 511},
                      PanelCase{"depthOfOneChunk", 12, 70, 512}, PanelCase{"depthAboveOneChunk", 12, 70, 513},
                      PanelCase{"conformerFeedForwardOut", 188, 512, 2048},
                      PanelCase{"oddLarge", 187, 515, 1031, 0.5f, 0.0f, 3},
                      PanelCase{"alphaAndBetaAcrossChunks", 45, 77, 1100, 0.5f, -2.0f, 5},
                      PanelCase{"betaOneAcrossGroups", 17, 300, 64, 1.0f, 1.0f},
                      PanelCase{"specialWeights", 20, 40, 100, 1.0f, 0.0f, 0, true},
                      PanelCase{"specialWeightsAcrossChunks", 19, 130, 700, 1.0f, 0.0f, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::ml::kernels
