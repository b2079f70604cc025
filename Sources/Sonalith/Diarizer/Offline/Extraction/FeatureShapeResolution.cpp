/*
 * Fills in a model input's shape from its description. The anonymous helpers pick a fallback entry
 * by position, take the first enumerated shape only when it is non-empty, and expose size ranges
 * only under a range constraint. The description-based sanitizedShape picks one source and passes
 * it to the vector overload, which repairs entries below 1 from the fallback. resolveElementCount
 * and dimensionHint give callers the count and rank they use to build that fallback.
 */
#include "Sonalith/Diarizer/Offline/Extraction/FeatureShapeResolution.hpp"

#include "Platform/ModelRuntime/ModelDescription.hpp"

#include <algorithm>

namespace sonalith::featureshapes {
namespace {

// A past-the-end position reuses the last entry. With fallback {1, 589}, position 3 gives 589.
// Callers still clamp the result with max(1, …), because a fallback entry may itself be below 1.
int64_t fallbackEntry(const std::vector<int64_t>& fallback, size_t position) {
    if (fallback.empty()) return 1;
    return position < fallback.size() ? fallback[position] : fallback.back();
}

// An enumerated constraint whose first shape is empty counts as none, so callers fall through to
// the declared shape. Later enumerated shapes are never consulted.
const std::vector<int64_t>* firstEnumeratedShape(const ml::FeatureDescription& feature) {
    const ml::ShapeConstraint& constraint = feature.shapeConstraint;
    if (constraint.kind != ml::ShapeConstraint::Kind::enumerated || constraint.enumeratedShapes.empty()) return nullptr;
    return constraint.enumeratedShapes.front().empty() ? nullptr : &constraint.enumeratedShapes.front();
}

// A function-local empty vector lets this return a reference for every constraint kind without
// pointing at a temporary.
const std::vector<std::pair<int64_t, int64_t>>& sizeRanges(const ml::FeatureDescription& feature) {
    static const std::vector<std::pair<int64_t, int64_t>> none;
    return feature.shapeConstraint.kind == ml::ShapeConstraint::Kind::range ? feature.shapeConstraint.sizeRanges : none;
}

}  // namespace

// Example: declared {1, 1, 160000} gives 160000, {1, 589, -1} gives 589, and {1, 0, 0} gives
// `fallback`.
int64_t resolveElementCount(const ml::FeatureDescription* feature, int64_t fallback) {
    if (feature == nullptr || feature->shape.empty()) return fallback;
    const std::vector<int64_t>& shape = feature->shape;
    if (shape.back() > 0) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] > 0) return shape[shape.size() - 2];
    return fallback;
}

int64_t dimensionHint(const ml::FeatureDescription* feature) {
    if (feature == nullptr) return 0;
    if (const std::vector<int64_t>* enumerated = firstEnumeratedShape(*feature)) {
        return static_cast<int64_t>(enumerated->size());
    }
    if (!feature->shape.empty()) return static_cast<int64_t>(feature->shape.size());
    return static_cast<int64_t>(sizeRanges(*feature).size());
}

std::vector<int64_t> sanitizedShape(const ml::FeatureDescription* feature, const std::vector<int64_t>& fallback) {
    if (feature == nullptr) return sanitizedShape(std::vector<int64_t>{}, fallback);
    if (const std::vector<int64_t>* enumerated = firstEnumeratedShape(*feature)) return sanitizedShape(*enumerated, fallback);
    if (!feature->shape.empty()) return sanitizedShape(feature->shape, fallback);
    const auto& ranges = sizeRanges(*feature);
    if (ranges.empty()) return sanitizedShape(std::vector<int64_t>{}, fallback);
    std::vector<int64_t> shape;
    for (size_t i = 0; i < ranges.size(); ++i) {
        // Example: ranges {(1, 1), (0, -1)} with fallback {1, 589} give {1, 589}.
        shape.push_back(ranges[i].first >= 1 ? ranges[i].first : std::max<int64_t>(1, fallbackEntry(fallback, i)));
    }
    return shape;
}

std::vector<int64_t> sanitizedShape(const std::vector<int64_t>& shape, const std::vector<int64_t>& fallback) {
    if (shape.empty()) {
        std::vector<int64_t> raised = fallback;
        for (int64_t& entry : raised) entry = std::max<int64_t>(1, entry);
        return raised;
    }
    std::vector<int64_t> result = shape;
    for (size_t i = 0; i < result.size(); ++i) {
        // Example: shape {1, -1, 0} with fallback {1, 160000} gives {1, 160000, 160000}; position
        // 2 is past the fallback's end and takes its last entry.
        if (result[i] < 1) result[i] = std::max<int64_t>(1, fallbackEntry(fallback, i));
    }
    return result;
}

}  // namespace sonalith::featureshapes
