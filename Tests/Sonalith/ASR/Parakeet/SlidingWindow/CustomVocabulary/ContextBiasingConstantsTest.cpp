/*
 * Tests how ContextBiasingConstants reads defaults from environment variables, and the size tiers
 * of the rescorer settings. Each parameterised case sets or clears one variable through
 * ScopedEnvironment and then calls one reader. Text that does not parse leaves the default (pivot
 * 1, exponent 2.0, rescue on, minimum similarity 0.0 when unset). Integer and float readers need
 * the whole value to parse. Only off, no and 0, in any case, turn the rescue switch off.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

#include "Support/ScopedEnvironment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>

namespace sonalith {
namespace {

using testsupport::ScopedEnvironment;
using C = ContextBiasingConstants;

// `read` turns each reader's result into a double, so integer, float and boolean switches share
// one test body.
struct SwitchCase {
    const char* name;
    const char* variable;
    std::optional<std::string> value;  // none: unset
    std::function<double()> read;
    double expected;
};

class ContextBiasingSwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(ContextBiasingSwitchTest, readsTheWholeValueOrKeepsTheDefault) {
    const SwitchCase& c = GetParam();
    // With `value` empty the variable is cleared rather than set to an empty string, which is a
    // separate case.
    const ScopedEnvironment environment(c.variable, c.value);
    EXPECT_DOUBLE_EQ(c.read(), c.expected);
}

double pivot() { return static_cast<double>(C::defaultShortTermCbwTaperPivot()); }
double exponent() { return C::defaultShortTermCbwTaperExponent(); }
// Maps the boolean switch to 1 or 0 so it fits the shared double comparison.
double rescue() { return C::defaultSpotterRescueEnabled() ? 1.0 : 0.0; }
double minSim() { return C::defaultSpotterRescueMinSimilarity(); }
double minSimMulti() { return C::defaultSpotterRescueMultiWordMinSimilarity(); }

// Integer values take an optional sign but no spaces, fraction or hex, and overflow past the
// 64-bit range keeps the default. Float values take decimal, scientific and hex-float forms but no
// leading space or trailing text. The 0.7 case expects 0.7 rounded to float, so that switch stores
// a float.
INSTANTIATE_TEST_SUITE_P(
    Environment, ContextBiasingSwitchTest,
    ::testing::Values(
        SwitchCase{"rescueOffUpper", "SONA_SPOTTER_RESCUE", "OFF", rescue, 0},
        SwitchCase{"rescueNoMixed", "SONA_SPOTTER_RESCUE", "No", rescue, 0},
        SwitchCase{"rescueZero", "SONA_SPOTTER_RESCUE", "0", rescue, 0},
        SwitchCase{"rescueTrue", "SONA_SPOTTER_RESCUE", "TRUE", rescue, 1},
        SwitchCase{"rescueY", "SONA_SPOTTER_RESCUE", "y", rescue, 1},
        SwitchCase{"rescueSpacedOff", "SONA_SPOTTER_RESCUE", " off", rescue, 1},
        SwitchCase{"rescueEmpty", "SONA_SPOTTER_RESCUE", "", rescue, 1},
        SwitchCase{"rescueUnset", "SONA_SPOTTER_RESCUE", std::nullopt, rescue, 1},
        SwitchCase{"pivotPlus", "SONA_CBW_TAPER_PIVOT", "+4", pivot, 4},
        SwitchCase{"pivotMinus", "SONA_CBW_TAPER_PIVOT", "-2", pivot, -2},
        SwitchCase{"pivotFraction", "SONA_CBW_TAPER_PIVOT", "4.0", pivot, 1},
        SwitchCase{"pivotTrailingSpace", "SONA_CBW_TAPER_PIVOT", "4 ", pivot, 1},
        SwitchCase{"pivotLeadingSpace", "SONA_CBW_TAPER_PIVOT", " 4", pivot, 1},
        SwitchCase{"pivotEmpty", "SONA_CBW_TAPER_PIVOT", "", pivot, 1},
        SwitchCase{"pivotSignOnly", "SONA_CBW_TAPER_PIVOT", "-", pivot, 1},
        SwitchCase{"pivotOverflow", "SONA_CBW_TAPER_PIVOT", "9223372036854775808", pivot, 1},
        SwitchCase{"pivotHex", "SONA_CBW_TAPER_PIVOT", "0x10", pivot, 1},
        SwitchCase{"exponentDecimal", "SONA_CBW_TAPER_EXP", "1.5", exponent, 1.5},
        SwitchCase{"exponentScientific", "SONA_CBW_TAPER_EXP", "1e0", exponent, 1.0},
        SwitchCase{"exponentHex", "SONA_CBW_TAPER_EXP", "0x1.8p1", exponent, 3.0},
        SwitchCase{"exponentLeadingSpace", "SONA_CBW_TAPER_EXP", " 1.5", exponent, 2.0},
        SwitchCase{"exponentTrailingText", "SONA_CBW_TAPER_EXP", "1.5x", exponent, 2.0},
        SwitchCase{"exponentEmpty", "SONA_CBW_TAPER_EXP", "", exponent, 2.0},
        SwitchCase{"minSimilarity", "SONA_SPOTTER_MIN_SIM", "0.7", minSim, 0.699999988079071},
        SwitchCase{"minSimilarityMulti", "SONA_SPOTTER_MIN_SIM_MULTI", "-0.25", minSimMulti, -0.25},
        SwitchCase{"minSimilarityUnset", "SONA_SPOTTER_MIN_SIM", std::nullopt, minSim, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Float switches accept infinity and NaN spellings, so callers can receive non-finite values.
TEST(ContextBiasingConstantsTest, floatSwitchReadsInfinityAndNan) {
    const ScopedEnvironment infinity("SONA_CBW_TAPER_EXP", "-Infinity");
    EXPECT_EQ(C::defaultShortTermCbwTaperExponent(), -INFINITY);
    const ScopedEnvironment nan("SONA_SPOTTER_MIN_SIM", "nan");
    EXPECT_TRUE(std::isnan(C::defaultSpotterRescueMinSimilarity()));
}

// Up to 10 terms (negative counts included) give 0.50, 11 to 100 give 0.55, and 101 or more give
// 0.60; cbw is 4.5 in every tier.
TEST(ContextBiasingConstantsTest, sizeTiers) {
    struct Tier { int64_t terms; float minSimilarity; };
    for (const Tier& tier : {Tier{-3, 0.50f}, Tier{0, 0.50f}, Tier{10, 0.50f}, Tier{11, 0.55f}, Tier{100, 0.55f},
                             Tier{101, 0.60f}}) {
        const VocabSizeConfig config = C::rescorerConfig(tier.terms);
        EXPECT_FLOAT_EQ(config.minSimilarity, tier.minSimilarity) << tier.terms;
        EXPECT_FLOAT_EQ(config.cbw, 4.5f) << tier.terms;
    }
}

}  // namespace
}  // namespace sonalith
