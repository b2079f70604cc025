/*
 * Runs three feature-shape helpers through one table. Each case gives an optional feature
 * description, a fallback shape, and what resolveElementCount (with fallback 589), dimensionHint
 * and sanitizedShape must return. The cases cover a plain declared shape, zero and negative
 * dimensions, enumerated and ranged constraints, a missing feature and a feature with nothing
 * declared.
 */
#include "Sonalith/Diarizer/Offline/Extraction/FeatureShapeResolution.hpp"

#include "Platform/ModelRuntime/ModelDescription.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sonalith {
namespace {

// One table row. elementCount is checked against resolveElementCount called with the scalar 589;
// the fallback vector goes only to sanitizedShape.
struct ShapeCase {
    const char* name;
    std::optional<ml::FeatureDescription> feature;
    std::vector<int64_t> fallback;
    int64_t elementCount;  // with fallback 589
    int64_t hint;
    std::vector<int64_t> shape;
};

// Builds a feature named "weights" with the given declared shape. The constraint is empty unless
// one is passed.
ml::FeatureDescription described(std::vector<int64_t> shape, ml::ShapeConstraint constraint = {}) {
    ml::FeatureDescription feature;
    feature.name = "weights";
    feature.shape = std::move(shape);
    feature.shapeConstraint = std::move(constraint);
    return feature;
}

ml::ShapeConstraint enumerated(std::vector<std::vector<int64_t>> shapes) {
    return {ml::ShapeConstraint::Kind::enumerated, std::move(shapes), {}};
}

ml::ShapeConstraint ranges(std::vector<std::pair<int64_t, int64_t>> bounds) {
    return {ml::ShapeConstraint::Kind::range, {}, std::move(bounds)};
}

class ShapeResolution : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeResolution, readsDeclaredEnumeratedAndRangedShapes) {
    const ShapeCase& c = GetParam();
    // A disengaged optional becomes nullptr, so the noFeature row checks every helper's null path:
    // count 589, hint 0 and the expected shape {1, 589}.
    const ml::FeatureDescription* feature = c.feature ? &*c.feature : nullptr;
    EXPECT_EQ(featureshapes::resolveElementCount(feature, 589), c.elementCount);
    EXPECT_EQ(featureshapes::dimensionHint(feature), c.hint);
    EXPECT_EQ(featureshapes::sanitizedShape(feature, c.fallback), c.shape);
}

// In these rows the hint equals the number of declared dimensions, or the number of range bounds
// when no shape is declared. Declared {-1, 1, -1} with fallback {2, 7} yields {2, 1, 7}. With
// enumerated shapes, the sanitized shape is the first enumerated one ({1, 1, 80000}), while the
// count still reads the declared 160000.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeResolution,
    ::testing::Values(
        ShapeCase{"declared", described({1, 1, 160000}), {1, 1, 160000}, 160000, 3, {1, 1, 160000}},
        ShapeCase{"zeroLast", described({0}), {1, 589}, 589, 1, {1}},
        ShapeCase{"zeroLastUsesTheOneBefore", described({1, 0}), {1, 1}, 1, 2, {1, 1}},
        ShapeCase{"zeroEverywhereTakesTheFallback", described({0, 0}), {1, 589}, 589, 2, {1, 589}},
        ShapeCase{"negativeTakesTheFallbackLast", described({-1, 1, -1}), {2, 7}, 1, 3, {2, 1, 7}},
        ShapeCase{"firstEnumeratedWins", described({1, 1, 160000}, enumerated({{1, 1, 80000}, {1, 1, 160000}})), {1, 1, 5},
                  160000, 3, {1, 1, 80000}},
        ShapeCase{"emptyEnumeratedSkipped", described({1, 589}, enumerated({{}})), {1, 5}, 589, 2, {1, 589}},
        ShapeCase{"rangesWithoutDeclaredShape", described({}, ranges({{1, 32}, {0, -1}})), {1, 589}, 589, 2, {1, 589}},
        ShapeCase{"noFeature", std::nullopt, {0, 589}, 589, 0, {1, 589}},
        ShapeCase{"nothingDeclared", described({}), {}, 589, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
