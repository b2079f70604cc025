/*
 * Checks that logAddingFloor gives log(x+floor) and logClampedToFloor gives log(max(x, floor)).
 * With floor 0.5, x=0.25 gives log 0.75 one way and log 0.5 the other, and x=0 gives log 0.5 both
 * ways instead of minus infinity.
 */
#include "Platform/DSP/VectorOps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sonalith::dsp {
namespace {

TEST(VectorOpsTest, logsApplyTheFloorEitherWay) {
    const float floor = 0.5F;
    const std::vector<float> x{0.0F, 0.25F, 0.5F, 2.0F};
    std::vector<float> additive(x.size());
    std::vector<float> clamped(x.size());
    logAddingFloor(x, floor, additive);
    logClampedToFloor(x, floor, clamped);
    const std::vector<float> expectedAdditive{std::log(0.5F), std::log(0.75F), 0.0F, std::log(2.5F)};
    const std::vector<float> expectedClamped{std::log(0.5F), std::log(0.5F), std::log(0.5F), std::log(2.0F)};
    for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_FLOAT_EQ(additive[i], expectedAdditive[i]) << i;
        EXPECT_FLOAT_EQ(clamped[i], expectedClamped[i]) << i;
    }
}

}  // namespace
}  // namespace sonalith::dsp
