/*
 * Checks that each model placement turns into its raw string and that parsing one back takes only
 * that exact spelling.
 */
#include "Sonalith/TTS/PocketTTS/PocketTtsTypes.hpp"

#include <gtest/gtest.h>

namespace sonalith {
namespace {

TEST(PocketTtsTypesTest, placementRawValuesRoundTrip) {
    EXPECT_EQ(rawValue(PocketTtsModelPlacement::gpu), "gpu");
    EXPECT_EQ(rawValue(PocketTtsModelPlacement::ane), "ane");
    EXPECT_EQ(rawValue(PocketTtsModelPlacement::aneState), "ane-state");
    EXPECT_EQ(pocketTtsModelPlacementFromRawValue("ane-state"), PocketTtsModelPlacement::aneState);
    // Neither the enum's own spelling nor upper case parses.
    EXPECT_EQ(pocketTtsModelPlacementFromRawValue("aneState"), std::nullopt);
    EXPECT_EQ(pocketTtsModelPlacementFromRawValue("GPU"), std::nullopt);
}

}  // namespace
}  // namespace sonalith
